// A call that the server coerces (a network-only property, read without
// NETWORK access) is answered through a listening multicast link when the
// client knows the server's multicast group, and fails on its own when it
// does not: either way the calls of the process that follow, to the same
// server, are answered as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "../server/demo_support.h"
#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/client/name_files.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

class CoercionAftermath : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The demo publishes on the port this client listens to.
        server_.environment = {{"KOSPDEMO_MCAST_PORT", std::to_string(GetMCastPort())}};
        ASSERT_TRUE(server_.start(dir()));
    }
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    // The name files of the demo; the multicast rules column names the
    // group its network data goes to ("MODERN", as the demo publishes), or,
    // when absent, the legacy group, which it never uses.
    void nameFiles(const char* rules)
    {
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nNETDEMO,DEMOFEC,NETEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
        if (rules != nullptr)
            test::writeFile(dir() + "/fecaddr.csv",
                            "FEC_NAME,IP_ADDR,PORT_OFFSET,KOSP_PROTOCOL,MCAST_RULES\nDEMOFEC,127.0.0.1," +
                                std::to_string(server_.udpPort() - 9003) + ",7," + rules + "\n");
        nameFilesWritten();
    }
    // Both exports of the server, 100 calls: all answered.
    static void callsAfterAreAnswered()
    {
        int failed = 0;
        for (int i = 0; i < 100; ++i) {
            float value = 0;
            DTYPE out = descriptor(&value, 1, FMT_FLOAT);
            const bool net = i % 2 == 1;
            const int rc = ExecLinkEx(net ? "/DEMO/NETDEMO/CH1" : "/DEMO/DEMO/DEV0", net ? "CHANNELS" : "TEMPERATURE",
                                      &out, nullptr, 1, test::kAnswerBoundMs);
            if (rc != 0) ++failed;
            ASSERT_LT(failed, 3) << "call " << i << ": " << rc;
            if (net) {
                EXPECT_FLOAT_EQ(value, 1.5f);
            }
        }
        EXPECT_EQ(failed, 0);
    }
    test::DemoServer server_;
};

TEST_F(CoercionAftermath, ANetworkPropertyIsReadThroughItsGroupAndTheCallsAfterAreAnswered)
{
    nameFiles("MODERN");
    for (int i = 0; i < 2; ++i) {
        int32_t count = 0;
        DTYPE out = descriptor(&count, 1, FMT_INT32);
        ASSERT_EQ(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &out, nullptr, 1, test::kAnswerBoundMs), 0);
        EXPECT_GT(count, 0);
        // A counter is not text: refused, by the server, through the group.
        char* text[1] = {nullptr};
        DTYPE asText = descriptor(text, 1, FMT_STRING);
        EXPECT_EQ(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &asText, nullptr, 1, test::kAnswerBoundMs), 2);
    }
    callsAfterAreAnswered();
}

TEST_F(CoercionAftermath, AStringReadThatTimesOutLeavesTheCallsAfterAnswered)
{
    nameFiles(nullptr);
    for (int i = 0; i < 2; ++i) {
        char* text[1] = {nullptr};
        DTYPE out = descriptor(text, 1, FMT_STRING);
        // Its answers go to a group this client did not join: timed out.
        EXPECT_NE(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &out, nullptr, 1, 5000), 0);
    }
    callsAfterAreAnswered();
}

// A stand-alone server enters itself into the address cache it shares with
// its clients, with the multicast rules it publishes by: a client that
// knows the server only from that cache reads a network property through
// the server's group.
class SharedCache : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        server_.environment = {{"KOSPDEMO_MCAST_PORT", std::to_string(GetMCastPort())},
                               {"KOSP_STANDALONE", "TRUE"},
                               {"KOSP_CACHE", dir() + "/shared"}};
        ASSERT_TRUE(server_.start(dir()));
    }
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    test::DemoServer server_;
};

TEST_F(SharedCache, AClientOfTheServersCacheReadsItsNetworkProperty)
{
    const std::string rows = dir() + "/shared/kosp/cache/fecaddr.csv";
    ASSERT_TRUE(test::cycleUntil([&] { return test::readFile(rows).find("DEMOFEC") != std::string::npos; }))
        << test::readFile(rows);
    // The server's own row says it follows the current rules.
    EXPECT_NE(test::readFile(rows).find(",7,1"), std::string::npos) << test::readFile(rows);
    // No name files but the cache's.
    mkdir((dir() + "/home").c_str(), 0777);
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", (dir() + "/home").c_str(), 1);
    setenv("KOSP_CACHE", (dir() + "/shared").c_str(), 1);
    nameFilesWritten();
    int32_t count = 0;
    DTYPE out = descriptor(&count, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &out, nullptr, 0x101, test::kAnswerBoundMs), 0);
    EXPECT_GT(count, 0);
}

} // namespace
