// The public link interface against the demo server process: attach,
// callback ids, accessors, changes and closing of links.
#include "kosp/client/link_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../server/demo_support.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/attach.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/timestamps.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;

namespace {

std::atomic<int> gLastId{-1};
std::atomic<int> gLastCode{-1};
std::atomic<int> gCalls{0};
void remember(int id, int code)
{
    gLastId.store(id);
    gLastCode.store(code);
    gCalls.fetch_add(1);
}
std::atomic<void*> gLastReference{nullptr};
void rememberWithReference(int id, int code, void* reference)
{
    gLastReference.store(reference);
    remember(id, code);
}
void other(int, int) {}
// The data stamp a callback reads, and its link's.
std::atomic<double> gStampRead{-1};
std::atomic<double> gLinkStamp{-2};
void readStamp(int id, int code)
{
    const ConTblEntry* e = linkEntry(id);
    if (code != 0 || e == nullptr) return;
    gLinkStamp.store(e->dtimestamp + e->dtimestampUsec / 1e6);
    gStampRead.store(GetDataTimeStamp());
}

class LinkInterface : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        server_.useNameServer(nameServer_.port());
        ASSERT_TRUE(server_.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
        gLastId.store(-1);
        gLastCode.store(-1);
        gCalls.store(0);
    }
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    // The demo's name server: its start does not wait for the network probe.
    test::NameServerResponder nameServer_;
    test::DemoServer server_;
};

TEST_F(LinkInterface, CallbacksGetTheLinkIdOrTheCallbackId)
{
    char a[64] = {};
    DTYPE out = descriptor(a, 1, FMT_NAME64);
    const int lid = AttachLink("/DEMO/DEMO/DEV1", "DEVNAME", &out, nullptr, 1, 1000, remember, kModeTimer);
    ASSERT_GE(lid, 0);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    EXPECT_EQ(gLastId.load(), lid);
    EXPECT_STREQ(a, "demo device 1");

    char b[64] = {};
    DTYPE out2 = descriptor(b, 1, FMT_NAME64);
    const int ex = AttachLinkEx("kosp:/DEMO/DEMO/DEV2", "DEVNAME", &out2, nullptr, 1, 1000, remember, kModeTimer, 7);
    ASSERT_GE(ex, 0);
    ASSERT_TRUE(cycleUntil([] { return gLastId.load() == 7; }));
    EXPECT_EQ(getLinkIdFromCallbackId(7), ex);
    DTYPE got{};
    int16_t status = -1;
    ASSERT_EQ(GetDataFromCallbackId(7, &got, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.data, b);
    EXPECT_EQ(got.format, FMT_NAME64);
    EXPECT_EQ(got.elementCount, 1);
    EXPECT_GT(got.timeStamp, 0.0);
    EXPECT_EQ(GetCurrentLinkStatusFromCallbackId(7), 0);
    EXPECT_STREQ(GetLinkNameFromCallbackId(7), "/DEMO/DEMO/DEV2[DEVNAME]");
    // An id that no callback id matches is a link attached without one.
    EXPECT_EQ(GetDataFromCallbackId(lid, &got, nullptr), 0);
    EXPECT_EQ(got.data, a);
    // A channel of an array whose array link has no id yet is a REGISTER
    // link without a parent: its callback id still finds it.
    ConTblEntry* channel = linkEntry(ex);
    McaLinkEntry array{};
    channel->mode.store(kModeRegister);
    channel->mcaEntry = &array;
    EXPECT_EQ(getLinkIdFromCallbackId(7), ex);
    channel->mcaEntry = nullptr;
    channel->mode.store(kModeTimer);

    char c[64] = {};
    DTYPE out3 = descriptor(c, 1, FMT_NAME64);
    int marker = 0;
    const int ref = AttachLinkEx2("/DEMO/DEMO/DEV3", "DEVNAME", &out3, nullptr, 1, 1000, rememberWithReference,
                                  kModeTimer, 9, &marker);
    ASSERT_GE(ref, 0);
    ASSERT_TRUE(cycleUntil([] { return gLastId.load() == 9; }));
    EXPECT_EQ(gLastReference.load(), &marker);
    EXPECT_EQ(GetLinkCallbackReference(ref), &marker);
}

TEST_F(LinkInterface, CloseLinkCodes)
{
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, remember, kModeTimer, 3);
    ASSERT_GE(lid, 0);
    EXPECT_EQ(CloseLink(lid), 0);
    EXPECT_EQ(linkEntry(lid)->callback, nullptr);
    EXPECT_EQ(CloseLink(lid), 0);   // closed already
    EXPECT_EQ(CloseLink(nConnectionTableEntries.load()), 58);
    EXPECT_EQ(CloseLink(-1), 58);
    // An empty slot inside the table: slot 0 is kept for the name server.
    const int mark = nConnectionTableEntries.load();
    ASSERT_EQ(linkEntry(0), nullptr);
    EXPECT_EQ(CloseLink(0), 63);
    // Accessors read no record there.
    DTYPE d{};
    EXPECT_EQ(GetDataFromLinkId(0, &d, nullptr), 58);
    EXPECT_EQ(UpdateDataStampsFromLinkId(0, &d), 58);
    EXPECT_EQ(GetCurrentLinkStatus(0), 58);
    EXPECT_EQ(GetDataStamp(0), -58);
    EXPECT_EQ(GetCompletionSource(0), -12);
    EXPECT_EQ(GetCurrentDataTimeStamp(0), 0.0);
    EXPECT_STREQ(GetCompletionStatus(0), "invalid link id");
    EXPECT_EQ(GetDataFromLinkId(mark, &d, nullptr), 63);
    EXPECT_EQ(GetCompletionSource(mark), -1);
}

TEST_F(LinkInterface, ModifyLinkAttributes)
{
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, remember, kModeTimer, 3);
    ASSERT_GE(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_TRUE(cycleUntil([&] { return e->notified != 0; }));
    const int mode = e->mode.load();
    const int access = e->access;
    const uint32_t rate = e->pollRate;

    // All zero: nothing changes, but the request goes out again.
    e->pending = 0;
    EXPECT_EQ(ModifyLinkAttributes(lid, 0, 0, nullptr, 0, kNoCallbackId), 0);
    EXPECT_EQ(e->mode.load(), mode);
    EXPECT_EQ(e->access, access);
    EXPECT_EQ(e->pollRate, rate);
    EXPECT_EQ(e->callback, remember);
    EXPECT_EQ(e->cbId, 3);
    EXPECT_EQ(e->pending, 1);
    EXPECT_EQ(e->heartbeat.load(), kHeartbeatSend);

    // RECEIVE cannot be asked for: 99 and nothing changes, grouping included.
    for (int m : {kModeReceive, kModeReceive | kModeGrouped}) {
        EXPECT_EQ(ModifyLinkAttributes(lid, 3, 2000, other, m, 11), 99) << m;
        EXPECT_EQ(e->mode.load(), mode);
        EXPECT_EQ(e->pollRate, rate);
        EXPECT_EQ(e->callback, remember);
        EXPECT_EQ(e->cbId, 3);
        EXPECT_EQ(e->grouped, 0);
        EXPECT_EQ(GetCallbackGroup(other), nullptr);
    }

    // A change of interval, callback id and grouping.
    EXPECT_EQ(ModifyLinkAttributes(lid, 0, 2000, nullptr, kModeTimer | kModeGrouped, 12), 0);
    EXPECT_EQ(e->pollRate, 2000u);
    EXPECT_EQ(e->cbId, 12);
    EXPECT_EQ(e->mode.load(), kModeTimer);
    EXPECT_EQ(e->grouped, 1);
    ASSERT_NE(GetCallbackGroup(remember), nullptr);
    EXPECT_EQ(GetCallbackGroup(remember)->members, 1);
    EXPECT_EQ(getLinkIdFromCallbackId(12), lid);
    EXPECT_EQ(ModifyLinkAttributes(lid, 0, 0, nullptr, kModeTimer, kNoCallbackId), 0);
    EXPECT_EQ(e->grouped, 0);
    EXPECT_EQ(GetCallbackGroup(remember)->members, 0);
    EXPECT_EQ(ModifyLinkAttributes(nConnectionTableEntries.load(), 0, 0, nullptr, 0, kNoCallbackId), 63);
    CloseLink(lid);
    EXPECT_EQ(ModifyLinkAttributes(lid, 0, 0, nullptr, 0, kNoCallbackId), 12);
}

TEST_F(LinkInterface, LastLinkErrorTexts)
{
    char text[64];
    struct Case {
        int code, lastErr, source;
        const char* status;
        const char* expected;
    } cases[] = {
        {-1, 45, 1, "", "RMT: link timeout"},
        {-1, -45, 0, "", "LCL: link timeout"},
        {45, 0, 7, "", "LCL: link timeout"},   // a source above 1 counts as local
        {700, 0, 0, "", "LCL: Error 700"},
        {700, 0, 0, "the server's own words", "LCL: the server's own words"},
        {0x4000 | 45, 0, 1, "", "RMT: link timeout"},
    };
    for (const Case& c : cases) {
        lastLnkErr.store(c.lastErr);
        lastLnkErrSrc.store(c.source);
        setLastStatus(c.status);
        EXPECT_STREQ(GetLastLinkError(c.code, text), c.expected) << c.code;
        EXPECT_STREQ(GetRPCLastError(c.code), c.expected) << c.code;
    }
    lastLnkErrSrc.store(7);
    GetLastLinkError(45, text);
    EXPECT_EQ(lastLnkErrSrc.load(), 0);
    EXPECT_STREQ(GetLastLinkError(-1, nullptr), "[null error string]");
}

TEST_F(LinkInterface, NotificationTolerance)
{
    float t[4] = {};
    DTYPE out = descriptor(t, 4, FMT_FLOAT);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &out, nullptr, 1, 1000, remember, kModeTimer, 3);
    ASSERT_GE(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(SetNotificationToleranceEx(lid, 0, 0, 1, -1, -1), 0);
    EXPECT_EQ(e->mode.load() & kModeNoDuplicates, 0);
    EXPECT_EQ(SetNotificationToleranceEx(lid, 0, 0, 1, 0, 0), 0);
    EXPECT_NE(e->mode.load() & kModeNoDuplicates, 0);
    EXPECT_EQ(e->tolerance, nullptr);
    EXPECT_EQ(SetNotificationToleranceEx(lid, 1, 10, -3, 0.5f, 0.1f), 0);
    ASSERT_NE(e->tolerance, nullptr);
    EXPECT_EQ(e->tolerance->first, 1);
    EXPECT_EQ(e->tolerance->count, 3);
    EXPECT_EQ(e->tolerance->flags, 1);
    EXPECT_FLOAT_EQ(e->tolerance->absolute, 0.5f);
    EXPECT_NE(e->lastData, nullptr);
    EXPECT_EQ(SetNotificationTolerance(lid, 1.0f, 0.0f), 0);
    EXPECT_EQ(e->tolerance->first, 1);
    EXPECT_EQ(e->tolerance->count, 3);
    EXPECT_EQ(SetNotificationTolerance(nConnectionTableEntries.load(), 1.0f, 0.0f), 58);
}

TEST_F(LinkInterface, SettingsAndPerLinkValues)
{
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, remember, kModeTimer, 3);
    ASSERT_GE(lid, 0);
    SetLinkCallbackDelay(lid, -4);
    EXPECT_EQ(GetLinkCallbackDelay(lid), 0);
    SetLinkCallbackDelay(lid, 2);
    EXPECT_EQ(GetLinkCallbackDelay(lid), 2);
    SetLinkQueueDepth(lid, -1);
    EXPECT_EQ(GetLinkQueueDepth(lid), 0);
    SetLinkQueueDepth(lid, 5);   // a link without a queue gets none
    EXPECT_EQ(GetLinkQueueDepth(lid), 0);
    EXPECT_EQ(GetConnectionTableCapacity(), gConTblCapacity.load());
    SetAlwaysRetry(0);
    EXPECT_EQ(GetAlwaysRetry(), 0);
    const int noRetry = AttachLinkEx("/DEMO/DEMO/DEV2", "COUNTER", &out, nullptr, 1, 1000, remember, kModeTimer, 4);
    EXPECT_EQ(linkEntry(noRetry)->access & 0x100, 0);
    SetAlwaysRetry(1);
    EXPECT_TRUE(IsParentLink(lid) == false);
    int image[60] = {};
    char frame[16];
    EXPECT_EQ(AssignImageFrameBuffer(image, frame, 16), 0);
    EXPECT_EQ(image[47], 16);
    EXPECT_EQ(AssignImageFrameBuffer(nullptr, frame, 16), 20);
}

// A refused attach is entered in the message table with its code and what
// was asked; the caller learns the code negated.
TEST_F(LinkInterface, RefusedAttachesAreEnteredWithTheirCode)
{
    auto newest = [] {
        MsgTblEntry entries[kMsgTblSize] = {};
        int count = kMsgTblSize;
        EXPECT_EQ(GetMsgTable(entries, &count), 0);
        return count > 0 ? entries[0] : MsgTblEntry{};
    };
    int32_t v = 0;
    struct Case {
        const char* name;
        int interval;
        int mode;
        int code;
        const char* text;
    } cases[] = {
        {nullptr, 1000, kModeTimer, 20, "AttachLink  COUNTER (0 bytes out 0 bytes in) READ TIMER 1000 ms (cbId: 5"},
        {"/DEMO/DEMO/DEV1", -5, kModeTimer, 146, "AttachLink /DEMO/DEMO/DEV1 COUNTER (0 bytes out 0 bytes in) READ TIMER -5 ms"},
        {"/DEMO/DEMO/DEV1", 1000, 7, 99, "AttachLink /DEMO/DEMO/DEV1 COUNTER (0 bytes out 0 bytes in) READ INVALID 1000 ms"},
        {"/DEMO/NOWHERE/DEV1", 300, kModeTimer, 55,
         "AttachLink /DEMO/NOWHERE/DEV1 COUNTER (4 bytes out 0 bytes in) READ TIMER 300 ms (cbId: 5, linkId: -1)"},
    };
    for (const Case& c : cases) {
        DTYPE out = descriptor(&v, 1, FMT_INT32);
        gCalls.store(0);
        EXPECT_EQ(AttachLinkEx(c.name, "COUNTER", &out, nullptr, 1, c.interval, remember, c.mode, 5), -c.code);
        const MsgTblEntry m = newest();
        EXPECT_EQ(m.code, c.code) << c.text;
        EXPECT_EQ(std::string(m.text).rfind(c.text, 0), 0u) << m.text;
    }
    // The server's refusal reached the callback once.
    EXPECT_EQ(gCalls.load(), 1);
    EXPECT_EQ(gLastCode.load(), 55);
}

// A name the device-interface layer claims reaches it with the access and
// interval the attach keeps: masked, the retry bit added, at most 65535 ms.
TEST_F(LinkInterface, TheDeviceLayerGetsTheRequestAsTheAttachKeepsIt)
{
    static int gotAccess = -1, gotInterval = -1;
    getZuqLinkNameHook.store([](const char* name) -> const char* {
        return std::strncmp(name, "/ZUQ/", 5) == 0 ? "zuq-handle" : nullptr;
    });
    zuqAttachLinkHook.store([](const char*, const char*, DTYPE*, DTYPE*, int access, int interval, LinkCallback, int,
                               int) {
        gotAccess = access;
        gotInterval = interval;
        return 3;
    });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int rc = AttachLinkEx("/ZUQ/SRV/DEV", "VALUE", &out, nullptr, 0x40f7, 100000, remember, kModeTimer, 5);
    zuqAttachLinkHook.store(nullptr);
    getZuqLinkNameHook.store(nullptr);
    EXPECT_EQ(rc, 3 | 0x1000000);
    EXPECT_EQ(gotAccess, 0x4003 | 0x100);
    EXPECT_EQ(gotInterval, 65535);
}

// A device layer that refuses a name, or hands it back with -121, leaves no
// callback cross-reference taken: repeated attaches reuse one entry.
TEST_F(LinkInterface, AttachesTheDeviceLayerRefusesKeepNoCrossReference)
{
    static std::atomic<int> answer{-121};
    getZuqLinkNameHook.store([](const char* name) -> const char* {
        return std::strncmp(name, "/ZUQ/", 5) == 0 ? "/DEMO/NOWHERE/DEV1" : nullptr;
    });
    zuqAttachLinkHook.store([](const char*, const char*, DTYPE*, DTYPE*, int, int, LinkCallback, int, int) {
        return answer.load();
    });
    const auto taken = [] {
        int n = 0;
        for (int i = 0; i < cbXRefTblEntries(); ++i) n += cbXRefEntry(i)->linkId != -1;
        return n;
    };
    int32_t v = 0;
    int reference = 0;
    const int before = taken();
    for (const int code : {-121, -38, -121}) {
        answer.store(code);
        DTYPE out = descriptor(&v, 1, FMT_INT32);
        const int rc = AttachLinkEx2("/ZUQ/SRV/DEV", "VALUE", &out, nullptr, 1, 1000,
                                     [](int, int, void*) {}, kModeSingle, 5, &reference);
        if (code != -121) {
            EXPECT_EQ(rc, code);
        }
    }
    zuqAttachLinkHook.store(nullptr);
    getZuqLinkNameHook.store(nullptr);
    EXPECT_EQ(taken(), before);
}

// GetDataTimeStamp inside a callback is the stamp of the data it is told.
TEST_F(LinkInterface, CallbackReadsTheDataStampOfItsLink)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    SetDataTimeStamp(0);
    const int lid = AttachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 200, readStamp, kModeTimer);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([] { return gStampRead.load() > 0; }));
    EXPECT_EQ(gStampRead.load(), gLinkStamp.load());
    EXPECT_EQ(CloseLink(lid), 0);
}

// Two equal writes without output are one request at the server: the
// second takes over the first one's slot.
TEST_F(LinkInterface, EqualWritesWithoutOutputShareOneSlot)
{
    double setpoint = 2.5;
    DTYPE in = descriptor(&setpoint, 1, FMT_DOUBLE);
    const int first = AttachLink("/DEMO/DEMO/DEV1", "SETPOINT", nullptr, &in, 2, 500, remember, kModeTimer);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    EXPECT_EQ(gLastCode.load(), 0);
    const int second = AttachLink("/DEMO/DEMO/DEV1", "SETPOINT", nullptr, &in, 2, 500, remember, kModeTimer);
    EXPECT_EQ(second, first);
    EXPECT_EQ(linkEntry(second)->parentLink, 0);
    const int told = gCalls.load();
    ASSERT_TRUE(cycleUntil([&] { return gCalls.load() > told; }));
    EXPECT_EQ(gLastCode.load(), 0);
    // Another value is another request.
    double other = 3.5;
    DTYPE in2 = descriptor(&other, 1, FMT_DOUBLE);
    const int third = AttachLink("/DEMO/DEMO/DEV1", "SETPOINT", nullptr, &in2, 2, 500, remember, kModeTimer);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, first);
    EXPECT_EQ(CloseLink(first), 0);
    EXPECT_EQ(CloseLink(third), 0);
}

// A caller frees its buffer once CloseLink returns: a delivery under way on
// the cycle thread has finished writing into it by then, and none starts.
TEST_F(LinkInterface, NoDeliveryWritesIntoABufferAfterItsLinkClosed)
{
    std::jthread cycler([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            clientCycle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    constexpr int kValues = 262144;
    constexpr int kRounds = 32;
    for (int round = 0; round < kRounds; ++round) {
        auto wave = std::make_unique<float[]>(kValues);
        DTYPE out = descriptor(wave.get(), kValues, FMT_FLOAT);
        const int told = gCalls.load();
        const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, 1, 20, remember, kModeTimer, 3);
        ASSERT_GT(lid, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gCalls.load() == told && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(gCalls.load(), told) << "round " << round;
        // Close at a later moment of the next value's arrival each round:
        // some closes find its delivery under way.
        const std::atomic<uint32_t>& received = linkEntry(lid)->bytesReceived;
        const uint32_t mark = kValues * sizeof(float) / kRounds * round;
        while (received.load() <= mark && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        EXPECT_EQ(CloseLink(lid), 0);
        wave.reset();
    }
}


constexpr uint32_t kPoison = 0x7f7f7f7fu;

// A closed single request is still answered: its answer goes into no
// buffer of the caller's, who may have freed it.
TEST_F(LinkInterface, AnAnswerToAClosedSingleRequestLeavesTheCallersBuffer)
{
    int32_t value = 0;
    std::memcpy(&value, &kPoison, sizeof value);
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, remember, kModeSingle, 3);
    ASSERT_GT(lid, 0);
    EXPECT_EQ(CloseLink(lid), 0);
    // Another request on the same server: its answer tells that one sent
    // before it has had its time.
    int32_t later = 0;
    DTYPE out2 = descriptor(&later, 1, FMT_INT32);
    const int next = AttachLinkEx("/DEMO/DEMO/DEV2", "COUNTER", &out2, nullptr, 1, 1000, remember, kModeSingle, 4);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(cycleUntil([] { return gLastId.load() == 4; }));
    for (int i = 0; i < 20; ++i) clientCycle();
    uint32_t seen = 0;
    std::memcpy(&seen, &value, sizeof seen);
    EXPECT_EQ(seen, kPoison);
    EXPECT_EQ(CloseLink(next), 0);
}

// A callback that closes its link and lets go of its buffer: arrivals
// queued behind the one it was told of go nowhere.
std::atomic<int32_t*> gClosingBuffer{nullptr};
std::atomic<int> gClosingLink{-1};
void closeAndPoison(int, int)
{
    const int lid = gClosingLink.exchange(-1);
    if (lid < 0) return;
    CloseLink(lid);
    std::memcpy(gClosingBuffer.load(), &kPoison, sizeof kPoison);
    gCalls.fetch_add(1);
}

TEST_F(LinkInterface, QueuedArrivalsOfALinkClosedInItsCallbackGoNowhere)
{
    int32_t value = 0;
    gClosingBuffer.store(&value);
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = AttachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 20, closeAndPoison, kModeTimer);
    ASSERT_GT(lid, 0);
    ASSERT_GE(linkEntry(lid)->queueDepth, 1);
    // The callback closes the link once arrivals wait in its queue.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (linkEntry(lid)->queue == nullptr && std::chrono::steady_clock::now() < end) {
        checkSubscriptions(0);
        doIPConsumer();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(linkEntry(lid)->queue, nullptr);
    gClosingLink.store(lid);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    uint32_t seen = 0;
    std::memcpy(&seen, &value, sizeof seen);
    EXPECT_EQ(seen, kPoison);
}

// A callback that closes its link and frees its buffer: the link keeps no
// copy of the freed bytes for its next comparison (ASan tells a read).
std::atomic<int32_t*> gFreedBuffer{nullptr};
void closeAndFree(int, int)
{
    const int lid = gClosingLink.exchange(-1);
    if (lid < 0) return;
    CloseLink(lid);
    delete[] gFreedBuffer.exchange(nullptr);
    gCalls.fetch_add(1);
}

TEST_F(LinkInterface, ACallbackMayFreeTheBufferOfTheLinkItClosed)
{
    auto* value = new int32_t[1]{};
    gFreedBuffer.store(value);
    DTYPE out = descriptor(value, 1, FMT_INT32);
    const int lid =
        AttachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 200, closeAndFree, kModeTimer | kModeNoDuplicates);
    ASSERT_GT(lid, 0);
    ASSERT_NE(linkEntry(lid)->lastData, nullptr);
    gClosingLink.store(lid);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    for (int i = 0; i < 10; ++i) clientCycle();
}

// A link closed with static data stays with them: in a buffer of its own,
// as its caller may free the one it gave.
TEST_F(LinkInterface, AStaticLinkKeepsItsDataApartFromTheCallersBuffer)
{
    char name[64] = "demo device 1";
    DTYPE out = descriptor(name, 1, FMT_NAME64);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "DEVNAME", &out, nullptr, 1, 0, nullptr, kModeRegister,
                                kNoCallbackId, nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    e->linkStatus = 170;
    EXPECT_EQ(CloseLink(lid), 0);
    EXPECT_EQ(e->mode.load() & 7, kModeRegister);
    std::memset(name, 0x7f, sizeof name);
    ASSERT_NE(e->dataOut, nullptr);
    EXPECT_NE(e->dataOut, static_cast<void*>(name));
    EXPECT_EQ(std::strncmp(static_cast<const char*>(e->dataOut), "demo device 1", 64), 0);
}

} // namespace
