// The demo server's structure property over the wire, as the wire layer
// writes requests: read and written per device in wire layout.
#include <cstring>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoStruct = test::DemoServerTest;

constexpr int kWireSize = test::kDemoSettingsWireSize;
using test::demoSettingsWire;

// Builds a read request; a caller that also writes adds the access mode and the input fields
// itself. The tag names the structure layout, so a test can pass one that does not exist.
Call settings(const char* device, int bytes, const char* tag = "DemoSettings")
{
    Call c;
    c.property = "SETTINGS";
    c.device = device;
    c.sizeOut = bytes;
    c.formatOut = FMT_STRUCT;
    c.tagOut = tag;
    return c;
}

// Only the first datagram is parsed. No answer gives an empty vector, so callers check the size
// before they index it.
std::vector<test::Block> exchange(int port, const Call& call)
{
    auto answer = test::udpExchange(port, test::requestPacket(7, {call}), 1);
    return answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
}

TEST_F(DemoStruct, SettingsAreReadAndWrittenInWireLayout)
{
    const std::vector<char> written = demoSettingsWire(3, 1.5f, -1.25, 2.5, 1);
    Call w = settings("DEV2", kWireSize);
    // One call writes and reads back, so its answer must already carry the new settings.
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = kWireSize;
    w.formatIn = FMT_STRUCT;
    w.tagIn = "DemoSettings";
    w.input = written;
    auto b = exchange(server.udpPort(), w);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].h.compCode, 0);
    EXPECT_EQ(b[0].data, written);

    // A separate read shows that the device kept the settings and the first answer was no mere
    // echo.
    b = exchange(server.udpPort(), settings("DEV2", kWireSize));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].data, written);
    // Other devices keep their own.
    b = exchange(server.udpPort(), settings("DEV1", kWireSize));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].data, demoSettingsWire(0, 0, 0, 0, 0));
}

TEST_F(DemoStruct, SizesAndTagsThatDoNotFitAreRefused)
{
    // Each case spoils one thing: a wrong size under the right tag, then the right size under an
    // unknown tag.
    const struct {
        int bytes;
        const char* tag;
        int code;
    } cases[] = {{100, "DemoSettings", 153}, {kWireSize, "NoSuchLayout", 62}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tag);
        auto b = exchange(server.udpPort(), settings("DEV0", k.bytes, k.tag));
        ASSERT_FALSE(b.empty());
        // Only the low 12 bits are compared: 0x1099 would also match 153 (0x099).
        EXPECT_EQ(b[0].h.compCode & 0xfff, k.code);
    }
}

} // namespace
