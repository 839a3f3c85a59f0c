// The road of a request through a server of this process: channel-array
// rules of the intake, writes while a background task runs, device lists
// fetched when a module's property needs them, and the commands log of a
// write that is not ready at once.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/scheduling.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

// Drives one module, roadEqm, through a server in the test process and checks both what callers
// get back and what the handler saw. The fixture registers the module's devices and properties; a
// test first waits until the module is initialized, then calls it either as a UDP packet through
// exchange() or inside the process through ExecLink. Handler and tests share the globals below,
// and some tests also read or change the kernel's own tables, under the kernel mutex where they
// walk or edit contracts. Server settings are process-wide, so whatever a test switches has to be
// put back for the next one.
constexpr int kChannels = 4;
// True while slowBackground is inside its wait. The write test reads it before and after its call
// to prove that the two overlapped.
std::atomic<bool> gBackgroundRuns{false};
std::atomic<bool> gReleaseBackground{false};
// Holds the last value written to VALUE and is not reset between tests, so a test that checks it
// has to write it first.
std::atomic<int32_t> gValue{0};
std::atomic<int> gNotReadyAnswers{0};
// Guards the device name and access word below, which the handler writes and a test may read from
// another thread.
std::mutex gSeenMutex;
std::string gSeenDevice;
int gSeenAccess = 0;

// The background task holds on until the test lets it go.
void slowBackground(void*)
{
    gBackgroundRuns = true;
    // The wait is bounded, so a test that never releases the task cannot hold up the shutdown for
    // good.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (!gReleaseBackground.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gBackgroundRuns = false;
}

// Picks the branch by exact property name and reports through its return code: 32 for an unknown
// device, 2 for a format or size it does not serve, 29 for not ready, 36 for an unknown property.
// The array branches also lower out->elementCount to the number of elements they filled.
int roadEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    if (std::strcmp(property, "LEVELS") == 0 || std::strcmp(property, "GAINS") == 0) {
        const int first = GetDeviceNumber("RDSEQM", device);
        if (first < 0) return 32;
        if (out->format != FMT_INT32 && out->format != FMT_FLOAT) return 2;
        // The array is served from the addressed device to its end: DEV3 asked for 4 elements
        // gives min(4, 4 - 3) = 1, DEV0 gives all 4.
        const int n = std::min(out->elementCount, kChannels - first);
        for (int i = 0; i < n; ++i) {
            // Values depend on the channel number and not on the position in the answer, so a read
            // begun at the wrong channel shows up: LEVELS of DEV2 starts with 20, GAINS of DEV1
            // with 1.5.
            if (out->format == FMT_INT32) static_cast<int32_t*>(out->data)[i] = 10 * (first + i);
            else static_cast<float*>(out->data)[i] = 1.5f * static_cast<float>(first + i);
        }
        out->elementCount = n;
        return 0;
    }
    if (std::strcmp(property, "VALUE") == 0) {
        {
            std::lock_guard<std::mutex> lock(gSeenMutex);
            gSeenDevice = device;
            gSeenAccess = access;
        }
        // The input is stored before the output is filled, so a call that writes and reads at once
        // gets its own value back.
        if ((access & ACC_WRITE) && in->elementCount > 0) gValue = static_cast<const int32_t*>(in->data)[0];
        if (out->elementCount > 0) static_cast<int32_t*>(out->data)[0] = gValue;
        return 0;
    }
    if (std::strcmp(property, "NETVAL") == 0) {
        if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
        static_cast<int32_t*>(out->data)[0] = 99;
        return 0;
    }
    if (std::strcmp(property, "VALUE.MAX") == 0) {
        // The module's own answer to a name with a meta-property suffix.
        if (out->elementCount < 1 || out->format != FMT_FLOAT) return 2;
        static_cast<float*>(out->data)[0] = 777.0f;
        return 0;
    }
    // fetch_add returns the count before the addition, so three calls in a row see 0, 1 and 2 and
    // answer 29, 29 and 0. The counter has to be set to 0 before a test relies on this.
    if (std::strcmp(property, "SLOWSET") == 0) {
        // Not ready twice, then done.
        if (gNotReadyAnswers.fetch_add(1) < 2) return 29;
        return 0;
    }
    // The device names belonging to CHAN: CH0, CH1 and CH2 in slots of 64 bytes. The device list
    // test has them fetched from here.
    if (std::strcmp(property, "CHAN.NAM") == 0) {
        if (out->format != FMT_NAME64) return 2;
        const int n = std::min(out->elementCount, 3);
        auto* names = static_cast<char*>(out->data);
        std::memset(names, 0, static_cast<size_t>(n) * 64);
        for (int i = 0; i < n; ++i) std::snprintf(names + 64 * i, 64, "CH%d", i);
        out->elementCount = n;
        return 0;
    }
    if (std::strcmp(property, "READY") == 0) {
        // The first device is never ready; the others are.
        const int n = GetDeviceNumber("RDSEQM", device);
        if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
        // The number is written even when 29 follows, so the buffer of the first device is filled
        // although its call does not succeed.
        static_cast<int32_t*>(out->data)[0] = n;
        return n == 0 ? 29 : 0;
    }
    if (std::strcmp(property, "LABELS") == 0) {
        if (out->format != FMT_STRING) return 2;
        const char* labels[2] = {"low", "high"};
        const int n = std::min(out->elementCount, 2);
        // Pointers are copied, not text. They stay valid after the return because string literals
        // live as long as the program, unlike the local array that lists them.
        std::memcpy(out->data, labels, sizeof(char*) * static_cast<size_t>(n));
        out->elementCount = n;
        return 0;
    }
    if (std::strcmp(property, "CHAN") == 0) {
        if (out->elementCount < 1 || out->format != FMT_FLOAT) return 2;
        static_cast<float*>(out->data)[0] = 1.0f;
        return 0;
    }
    return 36;
}

// Supplies the module under test and undoes the settings its tests change. The tests share no
// server state on purpose: registration happens again for each of them through registerServer.
class RequestRoad : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        // slowBackground sits in its wait until released, so it has to run beside the calls and
        // not in their way. TearDown switches this off again.
        SetUseMultiThreadedBackgroundTasks(1);
        ASSERT_EQ(RegisterFecInformation("ROADFEC", "", "ROADCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("ROADEXP", "RDSEQM", kChannels, roadEqm, nullptr, slowBackground, 50,
                                          nullptr),
                  0);
        // The digit in the name equals the device number, DEV0 to DEV3 being 0 to 3. The handler's
        // values and the expected indexes in the tests rest on this.
        for (int i = 0; i < kChannels; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "DEV%d", i);
            RegisterDeviceName("RDSEQM", name, i);
        }
        DTYPE levels{};
        levels.elementCount = kChannels;
        levels.format = FMT_INT32;
        DTYPE none{};
        none.format = FMT_NULL;
        ASSERT_GE(RegisterPropertyInformation("RDSEQM", "LEVELS", &levels, &none, ACC_READ, AT_CHANNEL, 0, "levels", -1,
                                              nullptr),
                  0);
        // GAINS is also served as float-and-index pairs: the elevated array.
        DTYPE gains = levels;
        // The copy keeps the element count of 4 from LEVELS; just the format differs between the
        // two registrations of GAINS.
        gains.format = FMT_FLOAT;
        ASSERT_GE(RegisterPropertyInformation("RDSEQM", "GAINS", &gains, &none, ACC_READ, AT_CHANNEL, 0, "gains", -1,
                                              nullptr),
                  0);
        gains.format = FMT_FLTINT;
        ASSERT_GE(RegisterPropertyInformation("RDSEQM", "GAINS", &gains, &none, ACC_READ, AT_CHANNEL, 0, "gains", -1,
                                              nullptr),
                  0);
        RegisterProperty("RDSEQM", "VALUE", 1, FMT_INT32, ACC_READ | ACC_WRITE, "value");
        RegisterProperty("RDSEQM", "SLOWSET", 1, FMT_INT32, ACC_READ | ACC_WRITE, "set slowly");
        // The name looks like the MAX meta-property of VALUE. Registering it sets up the conflict
        // that SetRejectOverloadedMetaProperties decides.
        RegisterProperty("RDSEQM", "VALUE.MAX", 1, FMT_FLOAT, ACC_READ, "the module's own maximum");
        // With ACC_NETWORK a plain single read is refused with 52, which the two synchronisation
        // tests use as their contrast.
        RegisterProperty("RDSEQM", "NETVAL", 1, FMT_INT32, ACC_READ | ACC_NETWORK, "served by multicast");
        RegisterProperty("RDSEQM", "CHAN", 1, FMT_FLOAT, ACC_READ, "channel");
        RegisterProperty("RDSEQM", "CHAN.NAM", 3, FMT_NAME64, ACC_READ, "channel names");
        RegisterProperty("RDSEQM", "LABELS", 2, FMT_STRING, ACC_READ, "labels");
        RegisterProperty("RDSEQM", "READY", 1, FMT_INT32, ACC_READ, "ready but on the first device");
    }
    void TearDown() override
    {
        // Comes first so that a background task still waiting can end before the base class takes
        // the server down. The flag is cleared after that, since a flag left set would make the
        // next test's task return at once.
        gReleaseBackground = true;
        SetUseMultiThreadedBackgroundTasks(0);
        SetEnforceMultiChannelAccess(1);
        SetVerboseCommandsInCmdLog(0);
        SetRejectOverloadedMetaProperties(0);
        InProcessServerTest::TearDown();
        gReleaseBackground = false;
    }
    // Sends one call in a level 7 packet and returns the first block of the first answer. It suits
    // calls with a single reply; tests that need further deliveries keep a UdpClient of their own.
    test::Block exchange(const Call& call)
    {
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {call}), 1);
        if (answer.empty()) return {};
        auto blocks = test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    void waitForModule()
    {
        ExportListEntry* e = GetExportListItem("RDSEQM");
        ASSERT_NE(e, nullptr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        // The loop also ends when the time is up, which is why the flag is checked once more after
        // it.
        while (!e->thread.initialized.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(e->thread.initialized.load());
    }
};

// Builds a call to the test module with no input and an interval of 1000. Tests change single
// fields afterwards, such as the id when they send several calls.
Call channelCall(const char* property, const char* device, int count, int format, int mode)
{
    Call c;
    c.eqm = "RDSEQM";
    c.property = property;
    c.device = device;
    c.sizeOut = count;
    c.formatOut = format;
    c.mode = mode;
    c.interval = 1000;
    // Whole seconds of the wall clock. The server compares this start with the time of a channel
    // array's reset, as the reset test shows.
    c.startTime = static_cast<int>(time(nullptr));
    return c;
}

TEST_F(RequestRoad, ChannelArrayRules)
{
    waitForModule();
    struct Case {
        const char* name;
        Call call;
        bool enforced;
        int code;
        int index, count;   // of a refusal 140 or 180
    };
    // Just the subscribed read of one channel is refused: 140 for a plain array, 180 for one that
    // also has a float-and-index form. Reading once, reading the whole array or lifting the
    // enforcement each lets the call through.
    const Case cases[] = {
        {"one channel, subscribed", channelCall("LEVELS", "DEV2", 1, FMT_INT32, XF_TIMER), true, 140, 2, kChannels},
        {"one channel of an elevated array", channelCall("GAINS", "DEV1", 1, FMT_FLOAT, XF_TIMER), true, 180, 1,
         kChannels},
        {"one channel, not enforced", channelCall("LEVELS", "DEV2", 1, FMT_INT32, XF_TIMER), false, 0, 0, 0},
        {"one channel, a single read", channelCall("LEVELS", "DEV3", 1, FMT_INT32, XF_SINGLE), true, 0, 0, 0},
        {"the whole array", channelCall("LEVELS", "DEV0", kChannels, FMT_INT32, XF_TIMER), true, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetEnforceMultiChannelAccess(k.enforced ? 1 : 0);
        const test::Block b = exchange(k.call);
        // The low 12 bits carry the code; the bits above them are masked off before comparing.
        EXPECT_EQ(b.h.compCode & 0xfff, k.code);
        if (k.code == 140 || k.code == 180) {
            // A refusal reuses the two stamp fields of the header to tell the caller which array
            // to ask for: the channel's index and the array length, so 2 and 4 for DEV2 of LEVELS.
            EXPECT_EQ(b.h.userStamp, k.index);
            EXPECT_EQ(b.h.sysStamp, k.count);
        }
    }
    SetEnforceMultiChannelAccess(1);
    // The whole array is served contiguously.
    const test::Block whole = exchange(channelCall("LEVELS", "DEV0", kChannels, FMT_INT32, XF_SINGLE));
    // Has to hold before the bytes are read; a refused call need not carry the 16 bytes that the
    // loop copies from.
    ASSERT_EQ(whole.h.compCode & 0xfff, 0);
    ASSERT_EQ(whole.data.size(), kChannels * sizeof(int32_t));
    for (int i = 0; i < kChannels; ++i) {
        int32_t v;
        std::memcpy(&v, whole.data.data() + 4 * i, 4);
        EXPECT_EQ(v, 10 * i);
    }
}

TEST_F(RequestRoad, AResetChannelArrayTellsEarlierLinksToStartOver)
{
    waitForModule();
    Call before = channelCall("LEVELS", "DEV0", kChannels, FMT_INT32, XF_TIMER);
    // Start times count whole seconds, so a link begun in the same second as the reset would be
    // undecided. Ten seconds to either side keep both cases clear of that.
    before.startTime -= 10;
    ASSERT_EQ(ResetMultiChannelProperty("RDSEQM", "LEVELS"), 0);
    EXPECT_EQ(exchange(before).h.compCode & 0xfff, 171);
    // A link begun after the reset is served.
    Call after = channelCall("LEVELS", "DEV0", kChannels, FMT_INT32, XF_TIMER);
    after.startTime += 10;
    // A new id makes this a separate link from the one just refused.
    after.id = 2;
    EXPECT_EQ(exchange(after).h.compCode & 0xfff, 0);
}

TEST_F(RequestRoad, AWriteIsServedWhileTheBackgroundTaskRuns)
{
    waitForModule();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    // Without this wait the write could be over before the task has started, and the test would
    // prove nothing.
    while (!gBackgroundRuns.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(gBackgroundRuns.load());
    int32_t written = 42, read = 0;
    DTYPE in{};
    in.elementCount = 1;
    in.format = FMT_INT32;
    in.data = &written;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_INT32;
    out.data = &read;
    // Write and read go in one call; the handler stores 42 before it fills the output, hence the
    // 42 expected in read.
    EXPECT_EQ(ExecLink("/LOCAL/RDSEQM/DEV0", "VALUE", &out, &in, ACC_READ | ACC_WRITE), 0);
    EXPECT_EQ(read, 42);
    // The task's mark outlives the write.
    ASSERT_TRUE(gBackgroundRuns.load());
    // The module is still marked busy on behalf of the task. If the write cleared the mark when it
    // finished, the module would look idle while its background task runs.
    EXPECT_NE(GetExportListItem("RDSEQM")->thread.busy.load(), 0);
    gReleaseBackground = true;
}

TEST_F(RequestRoad, WhatAHandlerIsToldOfItsCall)
{
    waitForModule();
    // Makes one call of VALUE and returns the device and access the handler saw last. For a call
    // split over several devices that is the final one of the split.
    auto call = [](const char* device, int access) {
        int32_t value = 3;
        // Four floats take 16 bytes, enough for the wildcard's four elements and for the single
        // int32 of a named device.
        float read[kChannels] = {};
        DTYPE in{}, out{};
        in.elementCount = (access & ACC_WRITE) ? 1 : 0;
        in.format = static_cast<int16_t>((access & ACC_WRITE) ? FMT_INT32 : FMT_NULL);
        in.data = (access & ACC_WRITE) ? &value : nullptr;
        out.elementCount = std::strchr(device, '*') != nullptr ? kChannels : 1;
        out.format = std::strchr(device, '*') != nullptr ? FMT_FLOAT : FMT_INT32;
        out.data = read;
        const std::string name = std::string("/LOCAL/RDSEQM/") + device;
        EXPECT_EQ(ExecLink(name.c_str(), "VALUE", &out, (access & ACC_WRITE) ? &in : nullptr, access) & 0xfff, 0);
        // The pair is copied while the lock is held; the returned copy can then be compared
        // without it.
        std::lock_guard<std::mutex> lock(gSeenMutex);
        return std::make_pair(gSeenDevice, gSeenAccess);
    };
    // A wildcard read is split into calls per device, unless the module
    // takes such calls itself.
    EXPECT_EQ(call("*", ACC_READ).first, "DEV3");
    SetForwardWildcardCalls(2, 1);
    EXPECT_EQ(call("*", ACC_READ).first, "*");
    // TearDown does not reset this setting, so the test does it here.
    SetForwardWildcardCalls(2, 0);
    // A write to a locked module says so.
    EXPECT_EQ(call("DEV0", ACC_READ | ACC_WRITE).second & 0x800, 0);
    // The lock is set directly in the module's export entry. The handler then finds bit 0x800 in
    // its access word, while the same write before it came without that bit.
    GetExportListItem("RDSEQM")->access.lock.type = 1;
    EXPECT_EQ(call("DEV0", ACC_READ | ACC_WRITE).second & 0x800, 0x800);
    // Unlocks the module again, so that the lock lasts for one call.
    GetExportListItem("RDSEQM")->access.lock.type = 0;
}

TEST_F(RequestRoad, AMetaPropertyNameTheModuleRegisteredIsItsOwnUnlessRefused)
{
    waitForModule();
    auto readMax = [] {
        // Starts at -1, a value the handler does not give, so a call that fills nothing is told
        // apart from the module's 777.
        float max = -1.0f;
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_FLOAT;
        out.data = &max;
        ExecLink("/LOCAL/RDSEQM/DEV0", "VALUE.MAX", &out, nullptr, ACC_READ);
        return max;
    };
    EXPECT_FLOAT_EQ(readMax(), 777.0f);
    // Refused: the meta-property services answer (here none are installed).
    SetRejectOverloadedMetaProperties(1);
    EXPECT_NE(readMax(), 777.0f);
}

TEST_F(RequestRoad, AConsumerWhoseClientIsGoneIsDropped)
{
    waitForModule();
    test::UdpClient subscriber;
    Call sub = channelCall("VALUE", "DEV1", 1, FMT_INT32, XF_TIMER);
    sub.interval = 200;
    subscriber.send(9003 + offset_, test::requestPacket(7, {sub}));
    // The first delivery shows that the contract exists, so the search of ContractList below can
    // find it.
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    // A consumer whose client the client table does not hold, with a
    // delivery open.
    ClnTblEntry* stranger = new ClnTblEntry{};
    // Once linked into the contract, this consumer belongs to the kernel's list and is left to the
    // kernel to remove. The test keeps ownership of the client entry alone.
    ContractConsumer* kept = new ContractConsumer{};
    kept->client = stranger;
    kept->mode = XF_TIMER;
    kept->renewal = 60;
    kept->status = 2;
    ContractListEntry* c = nullptr;
    // The contract list and the consumer chains belong to the kernel's threads too, so both the
    // search and the insertion happen under this mutex.
    ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
    // Comparing 6 characters includes the closing NUL, so VALUE matches and VALUE.MAX does not.
    for (int i = 0; i < ncontracts.load() && c == nullptr; ++i)
        if (ContractList[i] != nullptr && std::strncmp(ContractList[i]->c.property, "VALUE", 6) == 0) c = ContractList[i];
    // The consumer goes in at the head of the chain, and the consumer count and the open
    // deliveries rise with it, so that chain and counters agree when the kernel next looks.
    if (c != nullptr) {
        kept->next = c->consumers;
        c->consumers = kept;
        ++c->nconsumers;
        ++c->deliveriesInProgress;
    }
    // Released before the ASSERT below, because a failing ASSERT leaves the test at once and would
    // leave the mutex held.
    ReleaseSystemMutex(hSystemKernelMutex);
    ASSERT_NE(c, nullptr);
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (!dropped && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        // Assumed gone until the walk meets a consumer that still points to the stranger; one such
        // consumer turns the result to false and the loop tries again.
        dropped = true;
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) dropped = dropped && k->client != stranger;
        ReleaseSystemMutex(hSystemKernelMutex);
    }
    EXPECT_TRUE(dropped);
    // The subscriber is still served.
    EXPECT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    // The stranger was not put into the client table, so freeing it falls to the test, after the
    // check that no consumer of the contract points to it.
    delete stranger;
}

TEST_F(RequestRoad, AClockSetBackRaisesAWholeSecondTimeStampOffset)
{
    waitForModule();
    test::UdpClient subscriber;
    Call sub = channelCall("VALUE", "DEV2", 1, FMT_INT32, XF_TIMER);
    sub.interval = 200;
    subscriber.send(9003 + offset_, test::requestPacket(7, {sub}));
    // Waits for the contract of DEV2 to come into being; setBack changes nothing while the list
    // holds none.
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    // The contract's last call lies 5 s ahead, as after the clock went back.
    auto setBack = [&] {
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i] != nullptr && std::strncmp(ContractList[i]->c.device, "DEV2", 5) == 0) {
                // The last call is taken from the current time plus 5 s, which looks to the
                // scheduler just like a clock that was set back by 5 s.
                gettimeofday(&ContractList[i]->lastCall, nullptr);
                ContractList[i]->lastCall.tv_sec += 5;
            }
        ReleaseSystemMutex(hSystemKernelMutex);
    };
    // An offset of 10.0 is expected to grow to about 15.0 by the 5 s set-back, while 0.5 lies
    // below a whole second and has to stay exactly 0.5.
    const struct {
        double offset;
        bool raised;
    } cases[] = {{10.0, true}, {0.5, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.offset);
        // Stored before the set-back, since the scheduler may react as soon as the kernel mutex is
        // free.
        gDataTimeStampOffset.store(k.offset);
        setBack();
        // Served again once the scheduler has seen the set-back.
        ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
        // The first of the two deliveries may already have been under way when the clock was
        // changed; the second one comes later.
        ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
        // The tolerance covers the time that passes between setBack and the scheduler's look at
        // the contract, which makes the gap seen a little smaller than 5 s.
        if (k.raised) EXPECT_NEAR(gDataTimeStampOffset.load(), k.offset + 5.0, 1.0);
        else EXPECT_EQ(gDataTimeStampOffset.load(), k.offset);
    }
    // The offset is a process-wide value and would otherwise carry over into later tests.
    gDataTimeStampOffset.store(0);
}

TEST_F(RequestRoad, AGlobalsServersSynchronisationPassJoinsANetworkContract)
{
    waitForModule();
    // A multicast contract of the property, as its NETWORK callers make it.
    Call net = channelCall("NETVAL", "DEV0", 1, FMT_INT32, XF_TIMER | XF_NETWORK);
    EXPECT_EQ(exchange(net).h.compCode & 0xfff, 119);
    Call single = channelCall("NETVAL", "DEV0", 1, FMT_INT32, XF_SINGLE);
    // The interval of 100 together with a single read is what marks a synchronisation pass in this
    // test; the same read with 1000 is refused at the end.
    single.interval = 100;
    single.id = 2;
    // Not yet a globals server: the property asks for NETWORK.
    EXPECT_EQ(exchange(single).h.compCode & 0xfff, 52);
    int32_t value = 1;
    DTYPE global{};
    global.elementCount = 1;
    global.format = FMT_INT32;
    global.data = &value;
    // Sending a global is what turns this process into a globals server. The same read gets 52
    // before this step and 0 after it.
    ASSERT_GE(sendNetGlobal("RDSYNC", &global, nullptr, 1000, 1000, 0), 0);
    single.id = 3;
    const test::Block b = exchange(single);
    EXPECT_EQ(b.h.compCode & 0xfff, 0);
    // Any other interval is no synchronisation pass.
    single.interval = 1000;
    single.id = 4;
    EXPECT_EQ(exchange(single).h.compCode & 0xfff, 52);
}

TEST_F(RequestRoad, AGlobalsServersSynchronisationPassMakesANewContract)
{
    waitForModule();
    int32_t value = 1;
    DTYPE global{};
    global.elementCount = 1;
    global.format = FMT_INT32;
    global.data = &value;
    // Sent first, so that the process is already a globals server when the one call for DEV1
    // arrives.
    ASSERT_GE(sendNetGlobal("RDSYNC", &global, nullptr, 1000, 1000, 0), 0);
    // No contract of DEV1 yet: the pass makes one and is served.
    Call single = channelCall("NETVAL", "DEV1", 1, FMT_INT32, XF_SINGLE);
    single.interval = 100;
    const test::Block b = exchange(single);
    EXPECT_EQ(b.h.compCode & 0xfff, 0);
    ASSERT_EQ(b.data.size(), 4u);
    int32_t got = 0;
    std::memcpy(&got, b.data.data(), 4);
    // 99 comes from the handler, so the new contract really called the module and did not just
    // answer with code 0.
    EXPECT_EQ(got, 99);
    // Any other interval is no synchronisation pass.
    Call other = channelCall("NETVAL", "DEV2", 1, FMT_INT32, XF_SINGLE);
    // channelCall sets the interval to 1000, so this read of an untouched device is refused
    // although the process is a globals server by now.
    EXPECT_EQ(exchange(other).h.compCode & 0xfff, 52);
}

TEST_F(RequestRoad, ADefaultReadOfATextListAnswersTheModulesTexts)
{
    waitForModule();
    // The caller's buffer, counted in bytes.
    Call c = channelCall("LABELS", "DEV0", 512, FMT_DEFAULT, XF_SINGLE);
    const test::Block b = exchange(c);
    EXPECT_EQ(b.h.compCode & 0xfff, 0);
    // The texts arrive one after another, each with its NUL: 4 + 5 = 9 bytes. The length is given
    // explicitly because the string would otherwise end at the first NUL.
    EXPECT_EQ(std::string(b.data.data(), b.data.size()), std::string("low\0high\0", 9));
    // A buffer smaller than the property's two standard texts.
    c = channelCall("LABELS", "DEV0", 64, FMT_DEFAULT, XF_SINGLE);
    // The nine bytes of the actual texts would fit into 64, yet the call is refused: the room is
    // judged by the standard text size and not by what the module returns.
    EXPECT_EQ(exchange(c).h.compCode & 0xfff, 25);
}

TEST_F(RequestRoad, ADefaultReadOfAnOverloadedPropertyTakesItsSimpleFormat)
{
    waitForModule();
    // GAINS is found first as float-and-index pairs, which the module does
    // not serve to one channel; its float registration answers instead.
    const test::Block b = exchange(channelCall("GAINS", "DEV1", 64, FMT_DEFAULT, XF_SINGLE));
    ASSERT_EQ(b.h.compCode & 0xfff, 0);
    // The answer header holds the format less 512, so 512 is added back before the comparison.
    EXPECT_EQ(b.h.dataFormat + 512, FMT_FLOAT);
    ASSERT_EQ(b.data.size(), sizeof(float));
    float gain;
    std::memcpy(&gain, b.data.data(), sizeof gain);
    // DEV1 is channel 1, so the handler gives 1.5 * (1 + 0) = 1.5.
    EXPECT_FLOAT_EQ(gain, 1.5f);
}

TEST_F(RequestRoad, AWildcardReadEndsWithTheLastDevicesAnswer)
{
    waitForModule();
    // The first device is not ready, the later ones answer: the call ends 0.
    const test::Block b = exchange(channelCall("READY", "*", kChannels, FMT_INT32, XF_SINGLE));
    EXPECT_EQ(b.h.compCode & 0xfff, 0);
    ASSERT_EQ(b.data.size(), 4u * kChannels);
    int32_t values[kChannels] = {};
    std::memcpy(values, b.data.data(), sizeof values);
    // Element 0 is left out because its device answered 29. The others hold their device numbers
    // 1, 2 and 3, which also shows that each landed in its own place.
    for (int i = 1; i < kChannels; ++i) EXPECT_EQ(values[i], i);
}

TEST_F(RequestRoad, AnUnreadableHeaderIsAnswered)
{
    waitForModule();
    const struct {
        size_t offset;   // in the request header
        uint32_t value;
        int code;
    } cases[] = {
        {0, 0, 37},    // total size 0
        {4, 40, 94},   // fewer header bytes than the header has
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        Call c = channelCall("VALUE", "DEV0", 1, FMT_INT32, XF_SINGLE);
        c.id = 5;
        auto packet = test::requestPacket(7, {c});
        // The packet is built correctly first and then one 32-bit header field is overwritten, so
        // that field alone is wrong.
        std::memcpy(packet.data() + k.offset, &k.value, sizeof k.value);
        const auto answer = test::udpExchange(9003 + offset_, packet, 1);
        ASSERT_EQ(answer.size(), 1u);
        const auto blocks = test::parseResponse7(answer[0]);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.compCode & 0xfff, k.code);
        // The id is echoed even though the header is refused; without it the caller could not tell
        // which of its links the error concerns.
        EXPECT_EQ(blocks[0].h.subId, 5);   // the caller's link
    }
}

TEST_F(RequestRoad, ACallerJoiningAWriteIsInTheCommandsLog)
{
    waitForModule();
    // The line about a joining caller is looked for with verbose command logging on; TearDown
    // switches it off.
    SetVerboseCommandsInCmdLog(1);
    Call w = channelCall("VALUE", "DEV0", 1, FMT_INT32, XF_SINGLE);
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_INT32;
    const int32_t v = 12;
    w.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
    // The same write twice in one packet: the second joins the first.
    Call again = w;
    // A different id makes the repeated write a second link, while device, property and data stay
    // the same as in the first.
    again.id = 2;
    test::udpExchange(9003 + offset_, test::requestPacket(7, {w, again}), 1);
    std::string log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    // The log may be written after the answer has gone out, so the file is opened and read afresh
    // until the text appears or the time is up.
    while (log.find("attaching") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream f(path("commands.log"));
        std::stringstream text;
        text << f.rdbuf();
        log = text.str();
    }
    EXPECT_NE(log.find("(RDSEQM)/DEV0[VALUE] called by TESTER from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("; prot: UDP, blk id 7; is attaching to on-going COMMAND!"), std::string::npos) << log;
}

// Properties of a module that describes them through a query function; it
// names ALPHA twice.
int queryProperties(const char*, void** records)
{
    // Static, because the caller receives a pointer to the table and reads it after the return.
    // Each of the three records is 432 bytes long and is filled anew on every call.
    static unsigned char table[3][432];
    std::memset(table, 0, sizeof table);
    const char* names[] = {"ALPHA", "BETA", "ALPHA"};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(reinterpret_cast<char*>(table[i]), names[i]);
        const int32_t size = 1;
        std::memcpy(table[i] + 376, &size, sizeof size);
        // Stored in one byte as the format less 512, the same shift as in the answer header.
        table[i][392] = static_cast<unsigned char>(FMT_FLOAT - 512);
        table[i][394] = ACC_READ;
    }
    *records = table;
    return 3;
}

// Gives 1.0 for ALPHA and 2.0 for any other name, including names the query function does not
// list. That lets a test see from the value that the handler was reached.
int queriedEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount < 1 || out->format != FMT_FLOAT) return 2;
    static_cast<float*>(out->data)[0] = std::strcmp(property, "ALPHA") == 0 ? 1.0f : 2.0f;
    return 0;
}

// The module QRYEQM with its one device Q0, beside the fixture's module.
void registerQueriedModule()
{
    // Has to come before the two calls below, which refer to the module by its name QRYEQM.
    ASSERT_EQ(RegisterEquipmentModule("QRYEXP", "QRYEQM", 1, queriedEqm, nullptr, nullptr, 0, nullptr), 0);
    RegisterDeviceName("QRYEQM", "Q0", 0);
    ASSERT_EQ(RegisterPropertyQueryFunction("QRYEQM", queryProperties, 2), 0);
}

TEST_F(RequestRoad, APropertyPatternListsEachNameOnce)
{
    waitForModule();
    registerQueriedModule();
    struct Element {
        char name[16];
        float value;
        int32_t code;
    };
    // The array is handed over as raw FMT_NAME16FLTINT elements of 16 + 4 + 4 = 24 bytes; padding
    // in the struct would shift every element after the first.
    static_assert(sizeof(Element) == 24);
    const struct {
        const char* module;
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        // GAINS has two records (FLOAT and FLTINT): one element.
        {"/LOCAL/RDSEQM/DEV0", "GAIN*", {"GAINS"}},
        {"/LOCAL/QRYEQM/Q0", "*", {"ALPHA", "BETA"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.pattern);
        // Zeroed, so that the first empty name marks the end of what the call filled in.
        Element elements[8] = {};
        DTYPE out{};
        out.elementCount = 8;
        out.format = FMT_NAME16FLTINT;
        out.data = elements;
        EXPECT_EQ(ExecLink(k.module, k.pattern, &out, nullptr, ACC_READ) & 0xfff, 0);
        std::vector<std::string> names;
        // strnlen stops at 16 because a name that fills the field has no closing NUL.
        for (int i = 0; i < 8 && elements[i].name[0] != 0; ++i)
            names.emplace_back(elements[i].name, strnlen(elements[i].name, 16));
        // Compares order and number as well as names: QRYEQM has three records, and the second
        // ALPHA must not show up as a third element.
        EXPECT_EQ(names, k.names);
    }
}

// A module that describes its properties through a query function decides
// on the names it is asked for: a device pattern is not refused by the
// resolution but split into single calls (which find no record for "*" of
// such a module), or handed to the module when it takes patterns itself;
// a name its query function does not list is its handler's to answer.
TEST_F(RequestRoad, AQueriedModuleDecidesOnPatternsAndNamesItself)
{
    waitForModule();
    registerQueriedModule();
    // The first two rows differ in forwarding alone: split up, the pattern ends in 36; handed on,
    // the handler answers 1.0. A write with a pattern gets 72 even when forwarding is on. GAMMA is
    // in no record, and its 2.0 shows that the handler answered.
    const struct {
        const char* device;
        const char* property;
        int access;
        int forward;
        int code;
        float value;
    } cases[] = {
        {"*", "ALPHA", ACC_READ, 0, 36, 0.0f},
        {"*", "ALPHA", ACC_READ, 1, 0, 1.0f},
        {"*", "ALPHA", ACC_READ | ACC_WRITE, 1, 72, 0.0f},
        {"Q0", "GAMMA", ACC_READ, 0, 0, 2.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.device) + " " + k.property);
        SetForwardWildcardCalls(2, k.forward);
        float value = 0;
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_FLOAT;
        out.data = &value;
        const std::string name = std::string("/LOCAL/QRYEQM/") + k.device;
        EXPECT_EQ(ExecLink(name.c_str(), k.property, &out, nullptr, k.access) & 0xfff, k.code);
        // Exact comparison is fine here: the handler writes 1.0 or 2.0, and after a refusal the
        // initial 0 has to be untouched.
        EXPECT_EQ(value, k.value);
    }
    // Puts the forwarding back, which TearDown does not do.
    SetForwardWildcardCalls(2, 0);
}

TEST_F(RequestRoad, AMissingDeviceListIsFetchedWhenNeeded)
{
    waitForModule();
    // Fetched at the first need, and again after a reset.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(resetPropertyDeviceList("RDSEQM", "CHAN"), 0);
        // The list was just dropped, so the 2 can come from a new fetch of CHAN.NAM alone, where
        // CH2 is the third name.
        EXPECT_EQ(GetDeviceNumberEx("RDSEQM", "CH2", "CHAN"), 2);
        // Dropped a second time so that getFirstDevice has to fetch the list on its own and does
        // not find the one loaded by the lookup above.
        ASSERT_EQ(resetPropertyDeviceList("RDSEQM", "CHAN"), 0);
        const char* first = getFirstDevice("RDSEQM", "CHAN");
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, "CH0");
    }
}

TEST_F(RequestRoad, AWriteThatIsNotReadyAtOnceIsLoggedWhenCalledAndWhenDone)
{
    waitForModule();
    SetVerboseCommandsInCmdLog(1);
    // Starts the handler's count afresh; the log text below with its 2 checks depends on the first
    // two calls answering 29.
    gNotReadyAnswers = 0;
    Call c;
    c.eqm = "RDSEQM";
    c.property = "SLOWSET";
    c.device = "DEV0";
    c.access = ACC_READ | ACC_WRITE;
    c.sizeIn = 1;
    c.formatIn = FMT_INT32;
    const int32_t v = 5;
    c.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    // The caller sees the final result: the two not-ready answers of the module do not reach it as
    // the code of this write.
    EXPECT_EQ(exchange(c).h.compCode & 0xfff, 0);
    std::string log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    // Waits for the completion line, the later of the two, so that the log read last holds both.
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path("commands.log"));
        std::stringstream text;
        text << f.rdbuf();
        log = text.str();
        if (log.find("has completed") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t called = log.find("(RDSEQM)/DEV0[SLOWSET] has been called and returned call not ready");
    // The 2 matches the handler: after the first 29 the call is checked again, giving 29 once more
    // and then 0.
    const size_t completed = log.find("(RDSEQM)/DEV0[SLOWSET] has completed and returned success after checking 2 times");
    EXPECT_NE(called, std::string::npos) << log;
    EXPECT_NE(completed, std::string::npos) << log;
    EXPECT_LT(called, completed);
    // Searches on from just behind the first match: the repeated checks must not log the write as
    // called a second time.
    EXPECT_EQ(log.find("has been called", log.find("has been called") + 1), std::string::npos) << log;
}

} // namespace
