// The demo server reads alias.csv from its database home: callers reach
// properties and devices by their aliases over UDP.
#include <cstring>
#include <fstream>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

class DemoAliasTest : public test::DemoServerTest {
protected:
    void prepareHome() override
    {
        std::ofstream f(dir() + "/alias.csv");
        // The quotes keep the comma inside the first cell, so OLD still lands in the ALIAS column
        // of that row.
        f << "NAME, ALIAS\nCOUNTER, CNT\n\"DEV,1\", OLD\nDEV1, FIRST\n";
    }
};

TEST_F(DemoAliasTest, AliasesOfPropertiesAndDevicesReachTheRegisteredNames)
{
    Call c;
    c.property = "CNT";
    c.device = "FIRST";
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    for (int level : {5, 7}) {
        auto answer = test::udpExchange(server.udpPort(), test::requestPacket(level, {c}), 1);
        // Must end the test here when no answer came, because answer[0] is read next.
        ASSERT_EQ(answer.size(), 1u) << level;
        int16_t code;
        // The code's offset depends on the level: byte 38 at level 7, byte 6 at level 5.
        std::memcpy(&code, answer[0].data() + (level == 7 ? 32 + 6 : 2 + 4), 2);
        EXPECT_EQ(code, 0) << level;
    }
    // The device alias stays FIRST, which resolved above, so the nonzero code comes from the
    // property name alone.
    c.property = "NOSUCHALIAS";
    auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {c}), 1);
    ASSERT_EQ(answer.size(), 1u);
    int16_t code;
    std::memcpy(&code, answer[0].data() + 32 + 6, 2);
    EXPECT_EQ(code, 36);
}

} // namespace
