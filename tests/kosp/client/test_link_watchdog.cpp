// Link watchdogs against the demo server process on loopback: the
// data-change links of one server share one TIMER link to its start time.
#include "kosp/client/link_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../server/demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/client/address_tables.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;

namespace {

std::atomic<int> gCalls{0};
void counted(int, int) { gCalls.fetch_add(1); }

class LinkWatchdog : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nOTHER,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
        gCalls.store(0);
    }
    void TearDown() override
    {
        CloseClients(1);
        gAutoLinkWatchdogs.store(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    int subscribe(const char* device, const char* property, int32_t* value, int mode = kModeDataChange,
                  const char* server = "/DEMO/DEMO/")
    {
        DTYPE out = descriptor(value, 1, FMT_INT32);
        return _attachLink((std::string(server) + device).c_str(), property, &out, nullptr, 1, 1000, counted, mode,
                           kNoCallbackId, nullptr, -1);
    }
    // Runs the client cycle until done() holds or the bound passes.
    test::DemoServer server_;
};

TEST_F(LinkWatchdog, DataChangeLinksOfOneServerShareOneWatchdog)
{
    int32_t a = 0, b = 0;
    const int la = subscribe("DEV1", "COUNTER", &a);
    const int lb = subscribe("DEV2", "COUNTER", &b);
    ASSERT_GT(la, 0);
    ASSERT_GT(lb, 0);
    ConTblEntry* ea = linkEntry(la);
    ConTblEntry* eb = linkEntry(lb);
    ASSERT_TRUE(cycleUntil([&] { return ea->notified && eb->notified; }));
    ASSERT_NE(ea->lwdEntry, nullptr);
    ASSERT_EQ(ea->lwdEntry, eb->lwdEntry);
    LwdEntry* w = ea->lwdEntry;
    EXPECT_EQ(w->refCount, 2);
    EXPECT_EQ(wdLinks, w);

    const ConTblEntry* wl = linkEntry(w->linkId);
    ASSERT_NE(wl, nullptr);
    EXPECT_EQ(wl->mode.load() & 7, kModeTimer);
    EXPECT_STREQ(wl->context, "DEMO");
    EXPECT_STREQ(wl->expName, "DEMO");
    EXPECT_STREQ(wl->devName, "");
    EXPECT_STREQ(wl->prpName, "SRVSTARTTIME");
    EXPECT_STREQ(wl->strTagOut, "WDOG");
    EXPECT_EQ(wl->pollRate, 1000u);
    EXPECT_EQ(wl->userData, w);

    // The watchdog's completions land in the record: the server's start
    // time, or the code of a server that does not serve it (38).
    const auto now = static_cast<int32_t>(time(nullptr));
    ASSERT_TRUE(cycleUntil([&] { return wl->linkStatus != 147; }));
    EXPECT_EQ(w->lastCode.load(), wl->linkStatus);
    if (w->lastCode.load() == 0) {
        EXPECT_GT(w->value, now - 600);
        EXPECT_LE(w->value, now + 1);
    } else {
        EXPECT_EQ(w->lastCode.load(), 38);
    }

    // Another server has a watchdog of its own. (The same request to it
    // would share la: both servers are one module of one process.)
    int32_t o = 0;
    const int lo = subscribe("DEV1", "TEMPERATURE", &o, kModeDataChange, "/DEMO/OTHER/");
    ASSERT_GT(lo, 0);
    ASSERT_TRUE(cycleUntil([&] { return linkEntry(lo)->lwdEntry != nullptr; }));
    LwdEntry* other = linkEntry(lo)->lwdEntry;
    EXPECT_NE(other, w);
    EXPECT_EQ(other->refCount, 1);
    EXPECT_STREQ(linkEntry(other->linkId)->expName, "OTHER");
    EXPECT_EQ(w->refCount, 2);

    // A link closing leaves the watchdog; the last one closes it and drops
    // its record; the next watched link of the server gets a new one.
    const int watchdogLink = w->linkId;
    _closeLink(la);
    EXPECT_EQ(ea->lwdEntry, nullptr);
    EXPECT_EQ(w->refCount, 1);
    EXPECT_EQ(linkEntry(watchdogLink)->userData, w);
    _closeLink(lb);
    // (The other server's watchdog may still depend on the closed link.)
    EXPECT_EQ(linkEntry(watchdogLink)->userData, nullptr);
    for (LwdEntry* x = wdLinks; x != nullptr; x = x->next) EXPECT_NE(x, w);
    int32_t c = 0;
    const int lc = subscribe("DEV3", "COUNTER", &c);
    ASSERT_GT(lc, 0);
    const int renewed = attachLwdLink(lc);
    ASSERT_GT(renewed, 0);
    LwdEntry* fresh = linkEntry(lc)->lwdEntry;
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->refCount, 1);
    // A link counts once however often it asks.
    EXPECT_EQ(attachLwdLink(lc), renewed);
    EXPECT_EQ(fresh->refCount, 1);
}

TEST_F(LinkWatchdog, OnlyDataChangeAndEventLinksAreWatched)
{
    gAutoLinkWatchdogs.store(0);
    int32_t v[6] = {};
    const int timer = subscribe("DEV1", "COUNTER", &v[0], kModeTimer);
    const int single = subscribe("DEV1", "TEMPERATURE", &v[1], kModeSingle);
    const int stock = subscribe("DEV1", "NDEVICES", &v[2]);
    const int parent = subscribe("DEV2", "COUNTER", &v[3]);
    const int dependent = subscribe("DEV2", "COUNTER", &v[4]);
    ASSERT_GT(dependent, 0);
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    struct Case {
        int lid;
        int expected;
    };
    for (const Case& c : {Case{timer, -164}, Case{single, -164}, Case{stock, -164}, Case{parent, -164},
                          Case{dependent, -164}, Case{9999, -58}}) {
        SCOPED_TRACE(c.lid);
        EXPECT_EQ(attachLwdLink(c.lid), c.expected);
    }
    // A channel of an array is watched through its array link.
    int32_t channel = 0;
    const int lc = subscribe("DEV3", "TEMPERATURE", &channel);
    ASSERT_GT(lc, 0);
    linkEntry(lc)->mcaChannel = 1;
    EXPECT_EQ(attachLwdLink(lc), -164);
    linkEntry(lc)->mcaChannel = 0;
    EXPECT_EQ(wdLinks, nullptr);

    // Without automatic watchdogs a notified link goes unwatched; an event
    // link can be given one.
    const int event = subscribe("DEV3", "COUNTER", &v[5], kModeEvent);
    ASSERT_TRUE(cycleUntil([&] { return linkEntry(event)->notified != 0 || linkEntry(parent)->notified != 0; }));
    EXPECT_EQ(wdLinks, nullptr);
    EXPECT_GT(attachLwdLink(event), 0);
    EXPECT_EQ(linkEntry(event)->lwdEntry, wdLinks);
}

TEST_F(LinkWatchdog, ATimingOutWatchdogMarksItsLinksOnce)
{
    int32_t a = 0, b = 0;
    const int la = subscribe("DEV1", "COUNTER", &a);
    const int lb = subscribe("DEV2", "COUNTER", &b);
    ASSERT_TRUE(cycleUntil([&] { return linkEntry(la)->lwdEntry != nullptr && linkEntry(lb)->lwdEntry != nullptr; }));
    LwdEntry* w = linkEntry(la)->lwdEntry;
    ConTblEntry* ea = linkEntry(la);
    ConTblEntry* eb = linkEntry(lb);
    const int wd = w->linkId;
    // The watchdog reports 45 twice: the links are marked at the first.
    for (ConTblEntry* e : {ea, eb}) {
        e->heartbeat.store(62);
        e->nonexistCount = 0;
        e->unchanged = 1;
    }
    w->lastCode.store(0);
    lwdCallback(wd, 45, w);
    for (ConTblEntry* e : {ea, eb}) {
        EXPECT_EQ(e->heartbeat.load(), 1u);
        EXPECT_EQ(e->nonexistCount, 1);
        EXPECT_EQ(e->unchanged, 0);
        e->heartbeat.store(62);
        e->nonexistCount = 0;
    }
    lwdCallback(wd, 45, w);
    EXPECT_EQ(ea->heartbeat.load(), 62u);
    EXPECT_EQ(ea->nonexistCount, 0);
    // Other codes only are remembered.
    lwdCallback(wd, 0, w);
    lwdCallback(wd, 36, w);
    EXPECT_EQ(ea->nonexistCount, 0);
    EXPECT_EQ(w->lastCode.load(), 36);
}

TEST_F(LinkWatchdog, PollingIntervalAndLocalProcess)
{
    struct Case {
        int ms;
        int code;
        int interval;
    };
    for (const Case& c : {Case{49, 37, 1000}, Case{50, 0, 50}, Case{10000, 0, 10000}, Case{10001, 37, 10000}}) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(SetLinkWatchdogPollingInterval(c.ms), c.code);
        EXPECT_EQ(lwdPollingInterval.load(), c.interval);
    }
    int32_t a = 0;
    const int la = subscribe("DEV1", "COUNTER", &a);
    ASSERT_GT(la, 0);
    const int row = linkEntry(la)->fecIndex;
    EXPECT_FALSE(isLinkToLocalProcess(-1));
    EXPECT_FALSE(isLinkToLocalProcess(numFecTblEntries.load()));
    const int flags = FecTbl[row].addrFlags;
    FecTbl[row].addrFlags = flags | 0x20;
    EXPECT_TRUE(isLinkToLocalProcess(row));
    FecTbl[row].addrFlags = flags & ~0x20;
    EXPECT_FALSE(isLinkToLocalProcess(row));
}

} // namespace
