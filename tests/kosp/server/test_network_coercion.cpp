// A data-change link that the server answers with "network access
// required" (52) goes multicast: against a server of this process whose
// property is served to NETWORK requests only, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/net/net_support.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/model/registration.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;

namespace {

std::atomic<int32_t> gValue{0};
std::atomic<int> gNotified{0};
void counted(int, int code)
{
    if (code == 0) gNotified.fetch_add(1);
}

int netEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
    static_cast<int32_t*>(out->data)[0] = gValue.fetch_add(1) + 1;   // new data at every call
    return 0;
}

class NetworkCoercion : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        gValue.store(0);
        gNotified.store(0);
        // The group is served and joined on loopback only.
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
        ASSERT_EQ(SetMCastPort(test::freeUdpPort()), 0);
        ASSERT_EQ(server::RegisterFecInformation("NETFEC", "", "NETCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(server::RegisterEquipmentModule("NETEXP", "NETEQM", 1, netEqm, nullptr, nullptr, 0, nullptr), 0);
        server::RegisterDeviceName("NETEQM", "DEV0", 0);
        server::RegisterProperty("NETEQM", "NETVAL", 1, FMT_INT32, ACC_READ | ACC_NETWORK, "multicast only");
        test::useNameFiles(dir(), "NETEXP,NETFEC,NETEQM,NETCTX\n", "");
        // The server publishes on the group of the current rules.
        std::ofstream(dir() + "/fecaddr.csv")
            << "FEC_NAME,IP_ADDR,PORT_OFFSET,MCAST_RULES\nNETFEC,127.0.0.1," << offset_ << ",MODERN\n";
    }
    void TearDown() override
    {
        CloseClients(1);
        test::dropNameFiles();
        InProcessServerTest::TearDown();
    }
};

TEST_F(NetworkCoercion, DataChangeLinkReceivesByMulticast)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = _attachLink("/NETCTX/NETEXP/DEV0", "NETVAL", &out, nullptr, 1, 100, counted, kModeDataChange,
                                kNoCallbackId, nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->mode.load() & kModeNetwork, 0);
    // Told to go multicast, the link joins its server's group, learns the
    // server's subscription id and receives the group's data.
    ASSERT_TRUE(cycleUntil([&] { return gNotified.load() >= 2 && value >= 2; }));
    EXPECT_NE(e->mode.load() & kModeNetwork, 0);
    static const unsigned char none[16] = {};
    EXPECT_NE(std::memcmp(e->mcastAddr, none, sizeof none), 0);
    EXPECT_NE(e->subId, 0);
}

} // namespace
