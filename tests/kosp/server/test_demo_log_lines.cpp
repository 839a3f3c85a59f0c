// What a peer sends reaches the running kospdemo's log only inside one line:
// a name that holds a line feed, a made-up log line or raw bytes cannot
// forge an entry of fec.log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoLogLines = test::SiteDemoServerTest;

// The server trims a name's white space at its ends: the line feed stands
// inside it.
constexpr const char* kForged = "P\n17.12.26 00:00:00.000 CET[FEC][ERROR] INJECTED LINE [\xff";

// The first of the two parts of a split write of 200 doubles.
std::vector<char> firstPart(const std::string& property, int id)
{
    Call w;
    w.property = property;
    w.access = ACC_WRITE;
    w.sizeIn = 200;
    w.formatIn = FMT_DOUBLE;
    w.mtu = 1000;
    w.id = id;
    w.input.assign(200 * 8, 0);
    return test::splitRequest(7, w).front();
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(DemoLogLines, APeerCannotWriteLinesIntoTheLog)
{
    // Five first parts hold the server's whole assembly table; the sixth is
    // refused, and its refusal is logged with the property it names.
    test::UdpClient peer;
    for (int id = 1; id <= 5; ++id) peer.send(server.udpPort(), firstPart("SETPOINT", id));
    peer.send(server.udpPort(), firstPart(kForged, 6));
    int code = -1;
    for (const test::Block& b : test::parseResponse7(peer.receive(test::kAnswerBoundMs)))
        if (b.h.subId == 6) code = b.h.compCode & 0xfff;
    EXPECT_EQ(code, 77);

    const std::string log = dir() + "/fec.log";
    const std::string refusal = "incoming data assembly table has reached capacity";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (fileText(log).find(refusal) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = fileText(log);
    ASSERT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_NE(text.find("[P?17.12.26 00:00:00.000 CET[FEC][ERROR] INJECTED LINE [?] " + refusal), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("17.12.26 00:00:00.000 CET[FEC]", 0), 0u) << line;
}

} // namespace
