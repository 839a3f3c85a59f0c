// The redirection list and the channel-array table on their own.
#include "kosp/client/redirection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/notification.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

// One link address in writable buffers, because redirectLink rewrites its arguments in place. Each
// test row can be copied, so one request can be put to two functions from the same starting state.
struct Request {
    char context[33];
    char server[33];
    char property[65];
    char device[1025];
    // Takes the device before the property, the reverse of redirectLink's order. snprintf cuts
    // longer names and always leaves a terminated string.
    Request(const char* c, const char* s, const char* d, const char* p)
    {
        std::snprintf(context, sizeof context, "%s", c);
        std::snprintf(server, sizeof server, "%s", s);
        std::snprintf(device, sizeof device, "%s", d);
        std::snprintf(property, sizeof property, "%s", p);
    }
    // Returns 1 when a record matched and 0 when none did; in the latter case the four names stay
    // as they were.
    int redirect() { return redirectLink(context, server, property, device); }
    // Joins the names as they now stand, for example TEST/ELSE/DEV9[VALUE2], so one comparison
    // covers all four.
    std::string key() const { return std::string(context) + "/" + server + "/" + device + "[" + property + "]"; }
};

class Redirection : public test::ClientTest {
protected:
    // Links are closed while the name files and the fixture's directory still exist; the base
    // class tears down last.
    void TearDown() override
    {
        CloseClients(1);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
};

TEST_F(Redirection, RecordsMatchTheirAddressOrAnyDeviceOrProperty)
{
    // The source is given as property then device, the target as device then property. Swapping
    // either pair still compiles, as all of them are strings.
    ASSERT_NE(appendRedirectedLinkList("TEST", "SRV", "VALUE", "DEV1", "TEST", "ELSE", "DEV9", "VALUE2", 0), nullptr);
    // A "*" as target property keeps the one asked for: GRP/DEV2[ANYTHING] becomes
    // MEMBER/DEV2[ANYTHING].
    ASSERT_NE(appendRedirectedLinkList("TEST", "GRP", "*", "DEV2", "TEST", "MEMBER", "DEV2", "*", 1), nullptr);
    // Here the device is the wildcard, so DEVX passes through, and the empty target property
    // leaves VALUE unchanged.
    ASSERT_NE(appendRedirectedLinkList("TEST", "ANY", "VALUE", "*", "TEST", "THERE", "*", "", 0), nullptr);
    struct Case {
        Request in;
        int redirected;
        const char* out;
    };
    Case cases[] = {
        {{"TEST", "SRV", "DEV1", "VALUE"}, 1, "TEST/ELSE/DEV9[VALUE2]"},
        {{"test", "srv", "dev1", "value"}, 1, "TEST/ELSE/DEV9[VALUE2]"},
        {{"TEST", "SRV", "DEV1", "OTHER"}, 0, "TEST/SRV/DEV1[OTHER]"},
        {{"TEST", "SRV", "DEV2", "VALUE"}, 0, "TEST/SRV/DEV2[VALUE]"},
        {{"TEST", "GRP", "DEV2", "ANYTHING"}, 1, "TEST/MEMBER/DEV2[ANYTHING]"},
        {{"TEST", "GRP", "DEV3", "ANYTHING"}, 0, "TEST/GRP/DEV3[ANYTHING]"},
        {{"TEST", "ANY", "DEVX", "VALUE"}, 1, "TEST/THERE/DEVX[VALUE]"},
    };
    // The rows are not const, since redirect() overwrites the names of the request it is called
    // on.
    for (Case& c : cases) {
        SCOPED_TRACE(c.out);
        // The public accessor tells the same, in its own argument order.
        Request asked = c.in;
        // Works on the copy, so that c.in still holds the original address for the redirect()
        // below. A match is reported as 0x8000 here, but as 1 there.
        EXPECT_EQ(GetConnectionAddr(asked.context, asked.server, asked.device, asked.property),
                  c.redirected ? 0x8000 : 0);
        EXPECT_EQ(asked.key(), c.out);
        EXPECT_EQ(c.in.redirect(), c.redirected);
        EXPECT_EQ(c.in.key(), c.out);
    }
    EXPECT_EQ(GetConnectionAddr(nullptr, nullptr, nullptr, nullptr), 0);
    // A meta-property redirected to a plain property asks the target for
    // the same meta-property, unless it is the history server's.
    const RdrLnkEntry* meta = appendRedirectedLinkList("TEST", "M", "VALUE.EGU", "D", "TEST", "T", "D", "OTHER", 0);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(std::string(meta->toProperty), "OTHER.EGU");
    const RdrLnkEntry* hist = appendRedirectedLinkList("TEST", "M", "VALUE.HIST", "D", "TEST", "HISTORY", "D", "V", 0);
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(std::string(hist->toProperty), "V");
    // The server name is compared without regard to case. Both conditions must hold: a .HIST
    // property at another server, or a plain property at the history server, gives 0.
    EXPECT_EQ(IsMetaToHistory("VALUE.HIST", "history"), 1);
    EXPECT_EQ(IsMetaToHistory("VALUE.HIST", "SRV"), 0);
    EXPECT_EQ(IsMetaToHistory("VALUE", "HISTORY"), 0);
}

TEST_F(Redirection, FlushRevertsTheLinksOfEveryRecord)
{
    int port = 0;
    // A port that never answers lets the links attach while no reply changes the state the test
    // inspects.
    const int silent = test::silentUdpSocket(&port);
    ASSERT_GE(silent, 0);
    // SRV and ELSE share one server row, so the address resolves both before and after
    // redirection. The file holds the port as an offset from 9003: port 9103 would be written as
    // 100.
    test::useNameFiles(dir(), "SRV,SRVFEC,EQM,TEST\nELSE,SRVFEC,EQM,TEST\n",
                       "SRVFEC,127.0.0.1," + std::to_string(port - 9003) + "\n");
    RdrLnkEntry* first = appendRedirectedLinkList("TEST", "SRV", "VALUE", "DEV1", "TEST", "ELSE", "DEV9", "", 0);
    RdrLnkEntry* second = appendRedirectedLinkList("TEST", "SRV", "VALUE", "DEV2", "TEST", "ELSE", "DEV8", "", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int la = _attachLink("/TEST/SRV/DEV1", "VALUE", &outA, nullptr, 1, 1000, nullptr, kModeTimer,
                               kNoCallbackId, nullptr, -1);
    const int lb = _attachLink("/TEST/SRV/DEV2", "VALUE", &outB, nullptr, 1, 1000, nullptr, kModeTimer,
                               kNoCallbackId, nullptr, -1);
    ASSERT_GT(la, 0);
    ASSERT_GT(lb, 0);
    // Attached at the target; the records stand for their links.
    EXPECT_STREQ(linkEntry(la)->expName, "ELSE");
    EXPECT_STREQ(linkEntry(lb)->devName, "DEV8");
    // The test ties each link to its record by hand; the flush is then expected to clear this
    // pointer and restore the names the link was attached with.
    linkEntry(la)->redirEntry = first;
    linkEntry(lb)->redirEntry = second;
    flushLinkAddressLists();
    for (const int lid : {la, lb}) {
        const ConTblEntry* e = linkEntry(lid);
        EXPECT_EQ(e->redirEntry, nullptr);
        EXPECT_STREQ(e->expName, "SRV");
        EXPECT_EQ(e->heartbeat.load(), kHeartbeatSend);
    }
    EXPECT_STREQ(linkEntry(la)->devName, "DEV1");
    EXPECT_STREQ(linkEntry(lb)->devName, "DEV2");
    EXPECT_STREQ(linkEntry(la)->linkName, "/TEST/SRV/DEV1[VALUE]");
    // A fresh request for the same address is no longer redirected, which shows that the flush
    // emptied the list as well as reverting the links.
    Request again("TEST", "SRV", "DEV1", "VALUE");
    EXPECT_EQ(again.redirect(), 0);
    EXPECT_EQ(removeRedirectedLink(nullptr), 20);
    close(silent);
}

// Shared by the whole process, so the test sets it to zero before attaching.
std::atomic<int> gTold{0};
void told(int, int) { gTold.fetch_add(1); }

TEST_F(Redirection, AGroupMemberThatLosesTheAddressSendsTheLinkBack)
{
    int port = 0;
    const int silent = test::silentUdpSocket(&port);
    ASSERT_GE(silent, 0);
    test::useNameFiles(dir(), "GRP,SRVFEC,EQM,TEST\nMEMBER,SRVFEC,EQM,TEST\n",
                       "SRVFEC,127.0.0.1," + std::to_string(port - 9003) + "\n");
    gTold.store(0);
    // Only the server differs between source and target, so expName alone tells which side the
    // link is on.
    RdrLnkEntry* r = appendRedirectedLinkList("TEST", "GRP", "*", "DEV1", "TEST", "MEMBER", "DEV1", "*", 1);
    ASSERT_NE(r, nullptr);
    int32_t a = 0;
    DTYPE out = descriptor(&a, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/GRP/DEV1", "VALUE", &out, nullptr, 1, 1000, told, kModeTimer, kNoCallbackId,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_STREQ(e->expName, "MEMBER");
    e->redirEntry = r;
    // Marks the link as awaiting a response, so that NotifyClient handles the code as an arrival.
    e->pending = 1;
    NotifyClient(lid, 86);
    // Code 86 is absorbed: the link returns to GRP and its caller's callback is not run.
    EXPECT_EQ(gTold.load(), 0);
    EXPECT_EQ(e->redirEntry, nullptr);
    EXPECT_STREQ(e->expName, "GRP");
    // The record went with the link's return; otherwise the next request would be sent to MEMBER
    // again.
    Request again("TEST", "GRP", "DEV1", "VALUE");
    EXPECT_EQ(again.redirect(), 0);
    close(silent);
}

TEST_F(Redirection, ChannelArrayTable)
{
    McaLinkEntry* m = addMcaLinkEntry("TEST", "SRV", "CHAN", "ARRAY", 8, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(getMcaLinkEntry("test", "srv", "chan", "array"), m);
    // Adding an existing entry returns the same pointer, so callers need not look it up first.
    EXPECT_EQ(addMcaLinkEntry("TEST", "SRV", "CHAN", "ARRAY", 8, 0), m);
    EXPECT_EQ(getMcaLinkEntry("TEST", "SRV", "CHAN", "OTHER"), nullptr);
    // The same channel twice is one item; a canceled one returns.
    EXPECT_EQ(addDependentLinkToMca(m, 5), 0);
    EXPECT_EQ(addDependentLinkToMca(m, 5), 0);
    EXPECT_EQ(m->attached, 1);
    cancelDependentLinkInMca(m, 5);
    // Canceling only flags the item and leaves it in the list, which is why adding channel 5 again
    // clears the flag and the count stays 1.
    EXPECT_EQ(m->list->canceled, 1);
    EXPECT_EQ(addDependentLinkToMca(m, 5), 0);
    EXPECT_EQ(m->list->canceled, 0);
    EXPECT_EQ(m->attached, 1);
    // Removal, unlike canceling, unlinks the item: the count falls to 0 and the list is empty.
    rmvDependentLinkFromMca(m, 5);
    EXPECT_EQ(m->attached, 0);
    EXPECT_EQ(m->list, nullptr);
    // An entry whose array link failed is not found.
    m->arrayLinkId = -1;
    EXPECT_EQ(getMcaLinkEntry("TEST", "SRV", "CHAN", "ARRAY"), nullptr);
    // The lookup no longer finds the entry, so it has to be removed through the pointer kept from
    // its creation.
    removeMcaLinkEntry(m);
}

} // namespace
