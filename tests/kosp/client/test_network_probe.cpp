// Servers and name servers found through the network services: a query
// to the services group on a port of the test's own, over loopback, that
// the demo server process or the test name server answers.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../server/demo_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/client/name_server.h"
#include "kosp/client/network_probe.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"

using namespace kosp;

namespace {

std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class NetworkProbe : public test::ClientTest {
protected:
    void SetUp() override
    {
        test::ClientTest::SetUp();
        servicesPort_ = test::freeUdpPort();
        ASSERT_EQ(SetNetSrvPort(servicesPort_), 0);
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
        setenv("KOSP_HOME", dir().c_str(), 1);
        setenv("KOSP_CACHE", dir().c_str(), 1);
    }
    void TearDown() override
    {
        CloseClients(1);
        for (const char* v : {"KOSP_STANDALONE", "KOSP_HOME", "KOSP_CACHE"}) unsetenv(v);
        SetAllowNetworkAddressResolution(0);
        test::ClientTest::TearDown();
    }
    // A client without name server that may ask the network for addresses.
    static void standAloneWithNetworkResolution()
    {
        setenv("KOSP_STANDALONE", "TRUE", 1);
        SetAllowNetworkAddressResolution(1);
    }
    // The demo server process answering the services on the test's port:
    // stand-alone, as a server found this way would run, with a cache of
    // its own.
    void startDemo()
    {
        const std::string home = dir() + "/demo";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        demo_.servicesPort = servicesPort_;
        demo_.environment = {{"KOSPDEMO_ANSWER_SERVICES", "TRUE"}, {"KOSP_STANDALONE", "TRUE"}, {"KOSP_CACHE", home}};
        ASSERT_TRUE(demo_.start(home));
    }
    int servicesPort_ = 0;
    test::DemoServer demo_;
};

TEST_F(NetworkProbe, FindsTheDemoServersModuleOrExport)
{
    startDemo();
    standAloneWithNetworkResolution();
    struct Case {
        const char* context;
        const char* module;
        const char* exportName;
        const char* eqm;
    } cases[] = {{nullptr, "DEMEQM", nullptr, "DEMEQM"}, {"DEMO", nullptr, "NETDEMO", "NETEQM"}};
    for (const Case& c : cases) {
        FecTblEntry fec{};
        SrvTblEntry srv{};
        ASSERT_EQ(FindServerOnNetwork(c.context, c.module, c.exportName, &fec, &srv), 0) << c.eqm;
        EXPECT_EQ(text(fec.Name, 16), "DEMOFEC");
        EXPECT_EQ(fec.portOffset, demo_.portOffset());
        EXPECT_EQ(text(fec.strAdr, 40), "127.0.0.1");
        in_addr loopback{};
        inet_pton(AF_INET, "127.0.0.1", &loopback);
        EXPECT_EQ(std::memcmp(fec.netAdr, &loopback, 4), 0);
        EXPECT_EQ(fec.addrFlags & 1, 1);   // the server follows the current multicast rules
        EXPECT_EQ(text(srv.fecName, 16), "DEMOFEC");
        EXPECT_EQ(text(srv.context, 32), "DEMO");
        EXPECT_EQ(text(srv.eqmName, 8), c.eqm);
        EXPECT_EQ(text(srv.exportName, 32), c.module != nullptr ? "DEMO" : c.exportName);
        EXPECT_EQ(text(srv.subSystem, 16), "DEMO");
    }

    // No server has the export, or not in that context: nobody answers.
    for (const Case& c : {Case{nullptr, nullptr, "NOSUCHEXPORT", ""}, Case{"ELSEWHERE", "DEMEQM", nullptr, ""}}) {
        FecTblEntry fec{};
        SrvTblEntry srv{};
        EXPECT_NE(FindServerOnNetwork(c.context, c.module, c.exportName, &fec, &srv), 0);
        EXPECT_EQ(fec.netAdr[0], 0);
    }
}

TEST_F(NetworkProbe, AClientWithoutNameServerFindsAServerThroughTheNetwork)
{
    startDemo();
    standAloneWithNetworkResolution();
    int32_t counter = -1;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_INT32;
    out.data = &counter;
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, test::kAnswerBoundMs), 0);
    EXPECT_GE(counter, 0);
    SrvTblEntry srv{};
    FecTblEntry fec{};
    ASSERT_EQ(GetServerAddr("DEMO", "DEMO", &srv, &fec), 0);
    EXPECT_EQ(text(fec.Name, 16), "DEMOFEC");
    EXPECT_EQ(fec.portOffset, demo_.portOffset());
}

// Names nobody answers for leave the services' own calls timed out many
// times over; the services must still be asked for the next name. A known
// server whose address is forced out is found again, or, when it is gone,
// the call fails: the question is not asked again from within its own
// call's cycle.
TEST_F(NetworkProbe, UnansweredQuestionsAndForcedReacquisitionsLeaveTheNextCallAnswered)
{
    startDemo();
    standAloneWithNetworkResolution();
    int32_t counter = -1;
    DTYPE out = test::descriptor(&counter, 1, FMT_INT32);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(ExecLinkEx(("/DEMO/NOSUCH" + std::to_string(i) + "/DEV1").c_str(), "COUNTER", &out, nullptr, 1, 1000), 0);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, test::kAnswerBoundMs), 0);

    // As many synchronous time-outs as force every known address, the
    // services' included, to be acquired again.
    for (int row = 1; row < numFecTblEntries.load(); ++row)
        for (int k = 0; k < 12; ++k) checkAddressAcquisition(row, 98);
    int answered = 0;
    for (int i = 0; i < 20 && answered < 3; ++i)
        if (ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, test::kAnswerBoundMs) == 0) ++answered;
    EXPECT_EQ(answered, 3);

    // The listening link of a network-only property read as STRING (whose
    // multicasts this test's client does not take) times out on; its
    // server gone and its address forced out, each call fails, rather than
    // asking again from inside every question nobody answers.
    for (int i = 0; i < 2; ++i) {
        char* value[1] = {nullptr};
        DTYPE asText = test::descriptor(value, 1, FMT_STRING);
        EXPECT_NE(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &asText, nullptr, 1, 3000), 0);
    }
    EXPECT_EQ(demo_.stop(), 0);
    for (int i = 0; i < 4; ++i) {
        for (int row = 1; row < numFecTblEntries.load(); ++row)
            for (int k = 0; k < 12; ++k) checkAddressAcquisition(row, 98);
        EXPECT_NE(ExecLinkEx("/DEMO/DEMO/DEV1", "TEMPERATURE", &out, nullptr, 1, 1000), 0);
    }
}

TEST_F(NetworkProbe, AServerOfSixteenCharacterNamesIsAskedAgainInThem)
{
    standAloneWithNetworkResolution();
    test::NameServerResponder old;
    const std::string offset = std::to_string(old.port() - 9003);
    ASSERT_TRUE(old.answerServices(servicesPort_, "OLDEQM",
                                   {offset, "OLDFEC", "OLDCONTEXT", "OLDEQM", "OLDEXPORT", "OLDSUB", "LEGACY"},
                                   true));
    FecTblEntry fec{};
    SrvTblEntry srv{};
    ASSERT_EQ(FindServerOnNetwork(nullptr, "OLDEQM", nullptr, &fec, &srv), 0);
    const std::vector<int> formats = old.servicesFormats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0], FMT_NAME32);
    EXPECT_EQ(formats[1], FMT_NAME16);
    EXPECT_EQ(text(fec.Name, 16), "OLDFEC");
    EXPECT_EQ(fec.portOffset, old.port() - 9003);
    EXPECT_EQ(fec.addrFlags & 1, 0);
    EXPECT_EQ(text(srv.context, 32), "OLDCONTEXT");
    EXPECT_EQ(text(srv.eqmName, 8), "OLDEQM");
    EXPECT_EQ(text(srv.exportName, 32), "OLDEXPORT");
    EXPECT_EQ(text(srv.subSystem, 16), "OLDSUB");
}

TEST_F(NetworkProbe, TheNameServerThatAnswersAndTheOnesItKnowsFillTheTable)
{
    test::NameServerResponder ens;
    const int offset = ens.port() - 9003;
    ASSERT_TRUE(ens.answerServices(servicesPort_, "ENSEQM",
                                   {std::to_string(offset), "ENSFEC", "SITE", "ENSEQM", "ENSEQM", "", "MODERN"}));
    // It knows itself and one more, at another address.
    ens.setServers({"ENS", "ENS2"});
    ens.add({"SITE", "ENS2", "ENS2FEC", "ENSEQM", "127.0.0.2", 7, 0});

    ASSERT_EQ(GetNameServerAddress(), 0);
    ASSERT_EQ(numNameServers.load(), 2);
    const FecTblEntry* first = nameServerRow(0);
    EXPECT_EQ(text(first->Name, 16), "ENSFEC");
    EXPECT_EQ(text(first->strAdr, 40), "127.0.0.1");
    EXPECT_EQ(first->portOffset, offset);
    const FecTblEntry* second = nameServerRow(1);
    EXPECT_EQ(text(second->strAdr, 40), "127.0.0.2");
    EXPECT_EQ(second->portOffset, 7);
    // Filled once: a second call asks nobody.
    const int queries = ens.queries();
    EXPECT_EQ(FindNameServerOnNetwork(), 0);
    EXPECT_EQ(ens.queries(), queries);
}

} // namespace
