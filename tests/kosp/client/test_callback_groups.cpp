// Callback groups and the link listings against the demo server process.
#include "kosp/client/callback_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../server/demo_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;

namespace {

std::atomic<int> gGroupCalls{0};
std::atomic<int> gLastCode{-1};
void grouped(int, int code)
{
    gGroupCalls.fetch_add(1);
    gLastCode.store(code);
}
// A group is looked up by its callback, as in GetCallbackGroup(synced), so each group test has a
// function of its own and the two never share a group.
std::atomic<int> gSyncCalls{0};
void synced(int, int) { gSyncCalls.fetch_add(1); }
void plain(int, int) {}

// Each test gets its own demo server and name files, and TearDown undoes them while the base
// fixture is still up.
class Groups : public test::ClientTest {
protected:
    void SetUp() override
    {
        // The base comes first because the server and the name files both use dir().
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        // The last field is the server's UDP port less 9003, so port 9010 would be written as 7.
        // The server must have started by now, or there is no port to write.
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
        // The counters are globals and outlive a test; left alone, an earlier test's calls would
        // satisfy the waits below at once.
        gGroupCalls.store(0);
        gSyncCalls.store(0);
    }
    void TearDown() override
    {
        // Links are closed while the server still runs, and only then is it stopped and its exit
        // code checked.
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    test::DemoServer server_;
};

TEST_F(Groups, PlainGroupFiresOncePerCycleWithTheFirstError)
{
    int32_t a = 0, b = 0, c = 0;
    DTYPE da = descriptor(&a, 1, FMT_INT32), db = descriptor(&b, 1, FMT_INT32), dc = descriptor(&c, 1, FMT_INT32);
    const int la = AttachLink("/DEMO/DEMO/DEV1", "COUNTER", &da, nullptr, 1, 1000, grouped, kModeTimer | kModeGrouped);
    const int lb = AttachLink("/DEMO/DEMO/DEV2", "COUNTER", &db, nullptr, 1, 1000, grouped, kModeTimer | kModeGrouped);
    // The unknown property still yields a valid index, and the link counts as the third member.
    const int lc = AttachLink("/DEMO/DEMO/DEV3", "NOSUCH", &dc, nullptr, 1, 1000, grouped, kModeTimer | kModeGrouped);
    ASSERT_GE(la, 0);
    ASSERT_GE(lb, 0);
    ASSERT_GE(lc, 0);
    CallbackGroup* g = GetCallbackGroup(grouped);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->members, 3);
    EXPECT_EQ(g->state, 0);
    EXPECT_EQ(linkEntry(la)->mode.load(), kModeTimer);   // the grouping bits are not kept
    ASSERT_TRUE(cycleUntil([] { return gGroupCalls.load() >= 3; }));
    // Every cycle is told once.
    const uint32_t told = linkEntry(la)->completions.load() + linkEntry(lb)->completions.load() +
                          linkEntry(lc)->completions.load();
    // With 3 calls, these two bounds accept 6 to 15 completions over the three links. A callback
    // fired per link would give 9 calls for 9 completions, and 27 exceeds 12.
    EXPECT_LE(static_cast<uint32_t>(gGroupCalls.load()) * 3, told + 3);
    EXPECT_GE(static_cast<uint32_t>(gGroupCalls.load()) * 3 + 6, told);

    // Leaving and joining.
    EXPECT_EQ(RemoveLinkFromGroup(lc), 0);
    EXPECT_EQ(g->members, 2);
    EXPECT_EQ(AddLinkToGroup(lc), 0);
    // A second join is refused with 135 and leaves the count at 3.
    EXPECT_EQ(AddLinkToGroup(lc), 135);
    EXPECT_EQ(g->members, 3);
    // The entry count is one past the last valid index.
    EXPECT_EQ(AddLinkToGroup(nConnectionTableEntries.load()), 63);
    GroupMember* members = GetGroupMemberList(g);
    int n = 0;
    // The list is walked to its null end to show that it agrees with the members count.
    for (GroupMember* m = members; m != nullptr; m = m->next) ++n;
    EXPECT_EQ(n, 3);
}

TEST_F(Groups, SynchronisedGroupSettles)
{
    float x[2] = {}, y[2] = {};
    DTYPE dx = descriptor(x, 2, FMT_FLOAT), dy = descriptor(y, 2, FMT_FLOAT);
    ASSERT_GE(AttachLink("/DEMO/DEMO/DEV1", "WAVEFORM", &dx, nullptr, 1, 500, synced, kModeTimer | kModeSyncGroup), 0);
    ASSERT_GE(AttachLink("/DEMO/DEMO/DEV2", "WAVEFORM", &dy, nullptr, 1, 500, synced, kModeTimer | kModeSyncGroup), 0);
    CallbackGroup* g = GetCallbackGroup(synced);
    ASSERT_NE(g, nullptr);
    // A synchronised group starts in state 1, where the plain one starts in 0, and has settled at
    // 5.
    EXPECT_EQ(g->state, 1);
    ASSERT_TRUE(cycleUntil([g] { return g->state == 5; }));
    EXPECT_GT(g->interval, 0);
    EXPECT_GE(gSyncCalls.load(), 1);
}

TEST_F(Groups, ListingsOfTheLinkTable)
{
    char text[1000];
    // Either fault alone gives 20: a size of 255 with a good buffer, or a null buffer with a good
    // size.
    EXPECT_EQ(GetConnectionList(text, 255), 20);
    EXPECT_EQ(GetConnectionList(nullptr, 1000), 20);
    // Link i owns the 20 floats from 20 * i and uses i + 1 of them, so link 19 ends exactly at
    // element 399.
    std::vector<float> values(20 * 20);
    for (int i = 0; i < 20; ++i) {
        // Twenty requests of their own: the sizes differ.
        DTYPE d = descriptor(&values[static_cast<size_t>(20 * i)], i + 1, FMT_FLOAT);
        const std::string device = "/DEMO/DEMO/DEV" + std::to_string(i % 4);
        ASSERT_GE(AttachLinkEx(device.c_str(), "WAVEFORM", &d, nullptr, 1, 1000 + 1000 * i, plain, kModeTimer, 100 + i),
                  0);
    }
    char name[64];
    DTYPE single = descriptor(name, 1, FMT_NAME64);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "DEVNAME", &single, nullptr, 1, 1000, plain, kModeSingle, 99);
    ASSERT_GE(lid, 0);

    // With no zero byte left in the buffer, strlen can only stop at a terminator the listing
    // wrote.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(GetConnectionList(text, 1000), 0);
    const size_t length = std::strlen(text);
    EXPECT_LT(length, sizeof text);
    EXPECT_GT(length, 744u);
    EXPECT_EQ(text[length - 1], '\n');

    char line[256];
    // No cycleUntil runs before this, so the single link must already read UP once AttachLinkEx
    // has returned.
    ASSERT_EQ(getLinkOutputStatus(lid, line, 30, 0), 0);
    EXPECT_NE(std::strstr(line, "/DEMO/DEMO/DEV1[DEVNAME]"), nullptr) << line;
    EXPECT_NE(std::strstr(line, " : "), nullptr);
    EXPECT_NE(std::strstr(line, "value(s) @  1000 msec"), nullptr) << line;
    EXPECT_NE(std::strstr(line, "(cbId:         99) - UP"), nullptr) << line;
    EXPECT_EQ(getLinkOutputStatus(0, line, 30, 0), 58);
    EXPECT_EQ(getLinkOutputStatus(nConnectionTableEntries.load(), line, 30, 0), 63);

    ConTblInfoStruct table[64];
    // The count goes in as the table's capacity and comes back as the number of entries filled.
    int count = 64;
    ASSERT_EQ(GetConnectionTable(table, &count), 0);
    EXPECT_EQ(count, 20);   // the SINGLE link is left out
    for (int i = 0; i < count; ++i) EXPECT_EQ(table[i].mode, kModeTimer);
    // Too little room is no error: the call returns 0 and fills 3 of the 20.
    int room = 3;
    ASSERT_EQ(GetConnectionTable(table, &room), 0);
    EXPECT_EQ(room, 3);

    char error[32];
    EXPECT_STREQ(GetErrorString(45, error), "link timeout");
    // A code without a text of its own is given as its number.
    EXPECT_STREQ(GetErrorString(700, error), "error 700");
}

} // namespace
