// The client table of a running kospdemo, filled from outside: subscribers
// that vanish make room again at once, a table of live ones refuses a new
// caller with an answer instead of silence, and the refusal is logged once
// per burst where an operator reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoClientTable = test::SiteDemoServerTest;

constexpr const char* kRefusalLine = "client table full (capacity 100): refusing new clients";

Call counter(int mode)
{
    Call c = test::call("COUNTER", 1, FMT_INT32);
    c.mode = mode;
    return c;
}

// The code of the first answer on a socket, -1 when none came within the
// bound.
int firstCode(const std::vector<char>& answer)
{
    const std::vector<test::Block> blocks = test::parseResponse7(answer);
    return blocks.empty() ? -1 : blocks.front().h.compCode & 0xfff;
}

// Subscribers from fresh sockets until the server refuses one: the
// subscribers it took. The refused one's answer must come, with 77.
std::vector<std::unique_ptr<test::UdpClient>> fillTable(int port)
{
    std::vector<std::unique_ptr<test::UdpClient>> subscribers;
    for (int i = 0; i < 200; ++i) {
        auto s = std::make_unique<test::UdpClient>();
        s->send(port, test::requestPacket(7, {counter(XF_TIMER)}));
        const int code = firstCode(s->receive(test::kAnswerBoundMs));
        if (code != 0) {
            EXPECT_EQ(code, 77) << "subscriber " << i;
            break;
        }
        subscribers.push_back(std::move(s));
    }
    return subscribers;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Single reads from one new client until one is served: every call must be
// answered (77 while the table is full); false when none was served within
// the bound.
bool servedSoon(int port)
{
    test::UdpClient client;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (std::chrono::steady_clock::now() < end) {
        client.send(port, test::requestPacket(7, {counter(XF_SINGLE)}));
        const int code = firstCode(client.receive(test::kAnswerBoundMs));
        if (code == 0) return true;
        EXPECT_EQ(code, 77);
        if (code != 77) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(DemoClientTable, SubscribersThatVanishLeaveRoomForANewClient)
{
    // A burst of subscriptions from sockets closed at once: the server
    // learns from its deliveries that nobody listens there any more.
    auto subscribers = fillTable(server.udpPort());
    ASSERT_GE(subscribers.size(), 90u);
    subscribers.clear();
    EXPECT_TRUE(servedSoon(server.udpPort()));
    const std::string log = fileText(dir() + "/fec.log");
    EXPECT_NE(log.find(kRefusalLine), std::string::npos) << log;
    EXPECT_NE(log.find("no longer listens"), std::string::npos) << log;
}

TEST_F(DemoClientTable, AFullTableOfLiveClientsAnswersANewCallerAtOnce)
{
    auto subscribers = fillTable(server.udpPort());
    ASSERT_GE(subscribers.size(), 90u);
    // New callers over UDP and TCP are told at once, call after call; a TCP
    // caller keeps its connection for a later call.
    for (int i = 0; i < 20; ++i) {
        test::UdpClient caller;
        caller.send(server.udpPort(), test::requestPacket(7, {counter(XF_SINGLE)}));
        EXPECT_EQ(firstCode(caller.receive(test::kAnswerBoundMs)), 77) << i;
    }
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    for (int i = 0; i < 2; ++i) {
        tcp.send(test::requestPacket(7, {counter(XF_SINGLE)}));
        EXPECT_EQ(firstCode(tcp.receive(test::kAnswerBoundMs)), 77) << i;
    }
    // A caller through the client library hears the code as its result.
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.portOffset()) + "\n");
    int32_t value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "COUNTER", &out, nullptr, ACC_READ, test::kAnswerBoundMs), 77);
    CloseClients(1);
    test::dropNameFiles();
    // One burst, one line.
    EXPECT_EQ(count(fileText(dir() + "/fec.log"), kRefusalLine), 1);

    // A subscriber that leaves makes room.
    subscribers.pop_back();
    EXPECT_TRUE(servedSoon(server.udpPort()));
    tcp.send(test::requestPacket(7, {counter(XF_SINGLE)}));
    EXPECT_EQ(firstCode(tcp.receive(test::kAnswerBoundMs)), 0);
    EXPECT_NE(fileText(dir() + "/fec.log").find("client table has room again"), std::string::npos);
}

} // namespace
