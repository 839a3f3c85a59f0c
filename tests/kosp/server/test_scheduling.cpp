// Scheduling a changed property makes its contracts due at once: requests
// with a long interval are sent over loopback to a server of this process.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/scheduling.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

std::atomic<int32_t> gCalls{0};
// SETTING of DEV1: a write schedules the property, whose other contracts
// this handler then serves on the same thread.
std::atomic<int32_t> gSetting{0};
std::atomic<int> gSettingWrites{0};
std::atomic<int> gContextKept{0};

// LISTED takes its device names "CH0" and "CH1" from LISTED.NAM. Once
// gListWaits is set, that list's handler first waits for the module's own
// data, as a module that guards its list does.
std::recursive_mutex gModuleData;
std::atomic<bool> gListWaits{false};
std::atomic<bool> gListAsked{false}; // by the thread marked here
thread_local bool tWatched = false;
std::atomic<bool> gListGotData{true};

// A timed wait for the module's data by tries: the timed lock of this
// library waits on a clock the thread sanitizer does not see.
bool takeModuleData()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (!gModuleData.try_lock()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int listedNames(DTYPE* out)
{
    if (gListWaits) {
        if (tWatched) gListAsked = true;
        if (!takeModuleData()) {
            // Stuck: the thread holding the data waits for this one.
            gListGotData = false;
            gListWaits = false;
            return cc::operation_busy;
        }
        gModuleData.unlock();
    }
    if (out->format != FMT_NAME64) return cc::illegal_format;
    const int n = out->elementCount < 2 ? out->elementCount : 2;
    for (int i = 0; i < n; ++i) {
        char* slot = static_cast<char*>(out->data) + i * 64;
        std::memset(slot, 0, 64);
        std::snprintf(slot, 64, "CH%d", i);
    }
    out->elementCount = n;
    return 0;
}

int schedEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    if (std::strcmp(property, "LISTED.NAM") == 0) return listedNames(out);
    if (std::strcmp(property, "SETTING") == 0) {
        if ((access & ACC_WRITE) && in->elementCount > 0) {
            gSetting = static_cast<const int32_t*>(in->data)[0];
            ++gSettingWrites;
            char list[80];
            std::snprintf(list, sizeof list, "SETTING<%s>", device);
            _SystemScheduleProperty("SCHEQM", list);
            // The nested calls have ended: this call's context is back.
            if (GetContractDataReferenceByEqmName("SCHEQM") != nullptr) ++gContextKept;
        }
        if (out->elementCount > 0) static_cast<int32_t*>(out->data)[0] = gSetting;
        return 0;
    }
    if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
    static_cast<int32_t*>(out->data)[0] = ++gCalls;
    return 0;
}

// A minute between calls: within the test, only scheduling delivers again.
constexpr int kLongInterval = 60000;

class Scheduling : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        ASSERT_EQ(RegisterFecInformation("SCHFEC", "", "SCHCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("SCHEXP", "SCHEQM", 2, schedEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("SCHEQM", "DEV0", 0);
        RegisterDeviceName("SCHEQM", "DEV1", 1);
        RegisterProperty("SCHEQM", "VALUE", 1, FMT_INT32, ACC_READ, "value");
        RegisterProperty("SCHEQM", "STATUS", 1, FMT_INT32, ACC_READ, "status");
        RegisterProperty("SCHEQM", "SETTING", 1, FMT_INT32, ACC_READ | ACC_WRITE, "setting");
    }
    static Call request(const char* device, const char* property)
    {
        Call c;
        c.eqm = "SCHEQM";
        c.device = device;
        c.property = property;
        c.sizeOut = 1;
        c.formatOut = FMT_INT32;
        c.mode = XF_TIMER;
        c.interval = kLongInterval;
        return c;
    }
    int udpPort() const { return 9003 + offset_; }
};

// A scheduler interval shorter than the cycle's dead-band: the scheduler
// runs at its own interval while input that needs no service keeps the
// server passes coming.
constexpr int kLongDeadbandMs = 100;
class SchedulerInterval : public Scheduling {
protected:
    void registerServer() override
    {
        Scheduling::registerServer();
        SetMinimumAllowedPollingInterval(10);
        // The dead-band alone: its setter would raise the polling interval.
        gSystemCycleDeadband.store(kLongDeadbandMs);
        gCycleDeadbandFixed.store(1);
        SetSchedulerInterval(5);
    }
};

class SchedulingListedDevices : public Scheduling {
protected:
    void registerServer() override
    {
        Scheduling::registerServer();
        gListWaits = false;
        gListAsked = false;
        gListGotData = true;
        RegisterProperty("SCHEQM", "LISTED", 1, FMT_INT32, ACC_READ, "listed");
        RegisterProperty("SCHEQM", "LISTED.NAM", 2, FMT_NAME64, ACC_READ, "names");
    }
};

// A device list fetched for scheduling is fetched before the contract table
// is locked: a module thread that holds what the list's handler waits for can
// still schedule. The fetched list then names the contracts' devices.
TEST_F(SchedulingListedDevices, AModuleThreadHoldingItsDataCanScheduleWhileTheListIsFetched)
{
    test::UdpClient subscriber;
    subscriber.send(udpPort(), test::requestPacket(7, {request("#0", "LISTED")}));
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    // The server has taken the module's lists once, then the module resets
    // one: the next lookup by name asks it again.
    for (int i = 0; i < test::kAnswerBoundMs && acquireDeviceNamesFromProperties.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(acquireDeviceNamesFromProperties.load(), 0);
    ASSERT_EQ(resetPropertyDeviceList("SCHEQM", "LISTED"), 0);
    gListWaits = true;
    std::unique_lock<std::recursive_mutex> data(gModuleData);
    std::thread other([] {
        tWatched = true;
        _SystemScheduleProperty("SCHEQM", "LISTED<CH1>");
    });
    for (int i = 0; i < test::kAnswerBoundMs && !gListAsked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gListAsked);
    // This thread, holding the module's data, schedules as the other one
    // waits in the list's handler.
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "LISTED"), 0);
    data.unlock();
    other.join();
    EXPECT_TRUE(gListGotData);
    EXPECT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());

    gListWaits = false;
    ASSERT_EQ(resetPropertyDeviceList("SCHEQM", "LISTED"), 0);
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "LISTED<CH0>"), 0);
    EXPECT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty()) << "#0 scheduled as CH0";
}

TEST_F(SchedulerInterval, TheSchedulerRunsAtItsOwnIntervalNotAtTheDeadband)
{
    test::UdpClient subscriber, noise;
    Call c = request("DEV0", "VALUE");
    c.interval = 10;
    subscriber.send(udpPort(), test::requestPacket(7, {c}));
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    // Datagrams that are no request, each answered by the intake alone,
    // until the contract has been called far more often than a scheduler
    // held to the dead-band could call it (once per dead-band, and once at
    // the start): however slow the machine, that count is never reached
    // when the dead-band rules.
    const int before = gCalls.load();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<char> junk(4, 0);
    int calls = 0;
    long long ms = 0;
    bool passed = false;
    while (!passed && ms < 30000) {
        noise.send(udpPort(), junk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls = gCalls.load() - before;
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        passed = calls >= 10 && calls > 2 * ms / kLongDeadbandMs + 3;
    }
    EXPECT_TRUE(passed) << calls << " calls in " << ms << " ms";
}

TEST_F(Scheduling, OnlyTheNamedContractsGetAnUpdate)
{
    test::UdpClient dev0Value, dev1Value, dev0Status;
    struct Sub {
        test::UdpClient& from;
        const char* device;
        const char* property;
    } subs[] = {{dev0Value, "DEV0", "VALUE"}, {dev1Value, "DEV1", "VALUE"}, {dev0Status, "DEV0", "STATUS"}};
    for (Sub& s : subs) {
        s.from.send(udpPort(), test::requestPacket(7, {request(s.device, s.property)}));
        ASSERT_FALSE(s.from.receive(test::kAnswerBoundMs).empty()) << s.device << " " << s.property;
    }

    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE<DEV1>"), 0);
    EXPECT_FALSE(dev1Value.receive(test::kAnswerBoundMs).empty());

    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE,STATUS"), 0);
    EXPECT_FALSE(dev0Value.receive(test::kAnswerBoundMs).empty());
    EXPECT_FALSE(dev0Status.receive(test::kAnswerBoundMs).empty());
    EXPECT_FALSE(dev1Value.receive(test::kAnswerBoundMs).empty());

    // In lazy mode the scheduler thread delivers.
    SetSystemSchedulePropertyLazy(1);
    EXPECT_EQ(_SystemFireEvent("SCHEQM", "STATUS<*>"), 0);
    EXPECT_FALSE(dev0Status.receive(test::kAnswerBoundMs).empty());
    SetSystemSchedulePropertyLazy(0);

    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "NOSUCH"), 0);
}

TEST_F(Scheduling, ADeviceNamedByNumberIsTheDeviceOfThatName)
{
    test::UdpClient byName, byNumber;
    for (auto [from, device] : {std::pair<test::UdpClient*, const char*>{&byName, "DEV1"}, {&byNumber, "#1"}}) {
        from->send(udpPort(), test::requestPacket(7, {request(device, "VALUE")}));
        ASSERT_FALSE(from->receive(test::kAnswerBoundMs).empty()) << device;
    }
    for (const char* scheduled : {"DEV1", "#1"}) {
        const std::string list = std::string("VALUE<") + scheduled + ">";
        EXPECT_EQ(_SystemScheduleProperty("SCHEQM", list.c_str()), 0);
        EXPECT_FALSE(byName.receive(test::kAnswerBoundMs).empty()) << "DEV1 scheduled as " << scheduled;
        EXPECT_FALSE(byNumber.receive(test::kAnswerBoundMs).empty()) << "#1 scheduled as " << scheduled;
    }
}

// The consumers of a reset multi-channel property are served in the mode its
// scheduling asks for, whatever the flags become for the walk.
TEST_F(Scheduling, AResetMultiChannelPropertyIsServedInItsOwnMode)
{
    test::UdpClient subscriber;
    subscriber.send(udpPort(), test::requestPacket(7, {request("DEV0", "STATUS")}));
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    EXPECT_EQ(ResetMultiChannelProperty("SCHEQM", "STATUS"), 0);
    EXPECT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    std::vector<int> modes;
    ASSERT_EQ(WaitForMutex(hContractTableMutex, -1), 0);
    for (int i = 0; i < ncontracts.load(); ++i) {
        const ContractListEntry* c = ContractList[i];
        if (c == nullptr || std::strcmp(c->c.property, "STATUS") != 0) continue;
        for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next) modes.push_back(k->mode);
    }
    ReleaseSystemMutex(hContractTableMutex);
    EXPECT_EQ(modes, (std::vector<int>{0x10AB}));
}

// Writes much faster than the subscription's interval: each one reaches the
// data-change subscriber before the write is answered, in order; the write
// itself is called once.
TEST_F(Scheduling, AWriteThatSchedulesItsPropertyDeliversEveryValue)
{
    test::UdpClient subscriber, writer;
    Call change = request("DEV1", "SETTING");
    change.mode = XF_DATACHANGE;
    subscriber.send(udpPort(), test::requestPacket(7, {change}));
    ASSERT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty());
    gSettingWrites = 0;
    gContextKept = 0;
    std::vector<int32_t> written, seen;
    for (int32_t v = 1; v <= 5; ++v) {
        Call w = request("DEV1", "SETTING");
        w.mode = XF_SINGLE;
        w.interval = 1000;
        w.access = ACC_READ | ACC_WRITE;
        w.sizeIn = 1;
        w.formatIn = FMT_INT32;
        w.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
        writer.send(udpPort(), test::requestPacket(7, {w}));
        const auto answer = test::parseResponse7(writer.receive(test::kAnswerBoundMs));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].h.compCode, 0);
        written.push_back(v);
        const auto delivered = test::parseResponse7(subscriber.receive(test::kAnswerBoundMs));
        ASSERT_EQ(delivered.size(), 1u) << "after write " << v;
        ASSERT_EQ(delivered[0].data.size(), 4u);
        int32_t value = 0;
        std::memcpy(&value, delivered[0].data.data(), 4);
        seen.push_back(value);
    }
    EXPECT_EQ(seen, written);
    EXPECT_EQ(gSettingWrites, 5);
    EXPECT_EQ(gContextKept, 5);
}

// A thread schedules the property over and over while subscribers join its
// contract and leave it: the marks are taken by the scheduler, so a consumer
// the server cycle removes is never written after, and every joiner and the
// subscriber that stays are served.
TEST_F(Scheduling, SchedulingWhileConsumersJoinAndLeave)
{
    test::UdpClient keeper;
    keeper.send(udpPort(), test::requestPacket(7, {request("DEV0", "VALUE")}));
    ASSERT_FALSE(keeper.receive(test::kAnswerBoundMs).empty());
    std::atomic<bool> stop{false};
    std::atomic<int> scheduled{0};
    std::thread marker([&] {
        for (int i = 0; !stop; ++i) {
            // Both roads: the scheduler thread's, and a pass of the caller.
            SetSystemSchedulePropertyLazy(i & 1);
            if (_SystemScheduleProperty("SCHEQM", "VALUE<DEV0>") == 0) ++scheduled;
            std::this_thread::yield();
        }
    });
    Call leave = request("DEV0", "VALUE");
    leave.mode = XF_CANCEL;
    int answered = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        test::UdpClient joiner;
        joiner.send(udpPort(), test::requestPacket(7, {request("DEV0", "VALUE")}));
        if (!joiner.receive(test::kAnswerBoundMs).empty()) ++answered;
        joiner.send(udpPort(), test::requestPacket(7, {leave}));
    }
    stop = true;
    marker.join();
    SetSystemSchedulePropertyLazy(0);
    EXPECT_EQ(answered, kRounds);
    EXPECT_GT(scheduled.load(), 0);
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE<DEV0>"), 0);
    EXPECT_FALSE(keeper.receive(test::kAnswerBoundMs).empty());
}

TEST_F(Scheduling, CodesAndHooks)
{
    EXPECT_EQ(_SystemScheduleProperty(nullptr, "VALUE"), 20);
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", nullptr), 20);
    EXPECT_EQ(_SystemScheduleProperty("NOEQM", "VALUE"), 86);
    ExportListEntry* module = GetExportListItem("SCHEQM");
    ASSERT_NE(module, nullptr);
    // The first server pass initialises the module.
    for (int i = 0; i < test::kAnswerBoundMs && module->thread.initialized.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(module->thread.initialized.load(), 1);
    module->thread.idle.store(1);
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE"), 163);
    // Its floor is reset all the same, and the reset is done.
    EXPECT_EQ(ResetMultiChannelProperty("SCHEQM", "VALUE"), 0);
    EXPECT_GT(GetPropertyListStruct("SCHEQM", "VALUE", nullptr)->mcaValidFloor, 0);
    module->thread.idle.store(0);
    SetServerWaiting(1);
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE"), 152);
    EXPECT_EQ(ResetMultiChannelProperty("SCHEQM", "VALUE"), 0);
    SetServerWaiting(0);

    // Histories and alarm watches are asked to mark, then to run.
    static std::vector<int> history, alarms;
    history.clear();
    alarms.clear();
    hooks::scheduleHistory.install([](int action, const char*, const char*, const char*) {
        history.push_back(action);
        return 1;
    });
    hooks::scheduleAlarmWatch.install([](int action, const char*, const char*, const char*) {
        alarms.push_back(action);
        return 1;
    });
    EXPECT_EQ(_SystemScheduleProperty("SCHEQM", "VALUE"), 0);
    EXPECT_EQ(history, (std::vector<int>{hooks::kScheduleMark, hooks::kScheduleRun}));
    EXPECT_EQ(alarms, (std::vector<int>{hooks::kScheduleMark, hooks::kScheduleRun}));
    history.clear();
    alarms.clear();
    EXPECT_EQ(ResetMultiChannelProperty("SCHEQM", "VALUE"), 0); // contracts only
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(alarms.empty());
    hooks::scheduleHistory.install(nullptr);
    hooks::scheduleAlarmWatch.install(nullptr);
}

} // namespace
