// The life of an alarm in the local alarm server: raising, renewal, data
// changes, oscillation, termination, removal, heartbeats, the full table,
// collapsing and the server's own disk and memory alarms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alarm_support.h"
#include "kosp/client/filter_links.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"

using namespace kosp;
using namespace kosp::alarms;

namespace {

class AlarmServer : public test::AlarmTest {
protected:
    void SetUp() override
    {
        AlarmTest::SetUp();
        registerModule(3);
    }
    server::ExportListEntry* module() { return server::getExportListItem("ALMEQM"); }
    const server::AlmTblEntry* first(int device) { return module()->devices[device].alarms; }
    int count(int device)
    {
        int n = 0;
        for (const server::AlmTblEntry* a = first(device); a != nullptr; a = a->next) ++n;
        return n;
    }
    ADSStruct definition(int code, int severity, int format = 767, int size = 0)
    {
        ADSStruct a{};
        std::snprintf(a.almTag, sizeof a.almTag, "code %d", code);
        a.almCode = code;
        a.almSeverity = static_cast<int16_t>(severity);
        a.almDataFormat = static_cast<uint8_t>(format - 512);
        a.almDataLen = static_cast<uint8_t>(size);
        return a;
    }
    // The alarm server started afresh with a module BIGEQM of 110 devices.
    void startWithBigModule()
    {
        alarms::resetAlarmServer();
        ASSERT_EQ(server::RegisterEquipmentModule("BIGSRV", "BIGEQM", 110, nullptr, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 110; ++i) server::RegisterDeviceName("BIGEQM", std::string("D").append(std::to_string(i)).c_str(), i);
        alarms::setAlarmClock(clock);
        alarms::isCentralAlarmServer(1);
        alarms::initAlarmServer();
    }
    std::vector<ALMSStruct> list(int device = -1, int capacity = 600)
    {
        std::vector<ALMSStruct> r(static_cast<size_t>(capacity));
        const int n = getAlarmsEx("ALMEQM", r.data(), capacity, 0, 0, 0x7FFFFFFF, device);
        r.resize(static_cast<size_t>(n < 0 ? 0 : n));
        return r;
    }
};

TEST_F(AlarmServer, RefusalsOfARaise)
{
    struct Case {
        const char* module;
        int device;
        int code;
    } cases[] = {{"NOSUCH", 0, 86}, {"ALMEQM", 3, 35}, {"ALMEQM", -1, 35}};
    for (const Case& c : cases) EXPECT_EQ(SetAlarm(c.module, c.device, 34, nullptr), c.code) << c.module << c.device;
    module()->devices[1].reserved = 1;
    EXPECT_EQ(SetAlarm("ALMEQM", 1, 34, nullptr), 35);
    module()->devices[1].reserved = 0;
    // An offline device quietly takes nothing, unless offline alarms are allowed.
    module()->devices[2].mask = 0x80000000u;
    EXPECT_EQ(SetAlarm("ALMEQM", 2, 34, nullptr), 0);
    EXPECT_EQ(count(2), 0);
    SetAllowOfflineAlarms(1);
    EXPECT_EQ(SetAlarm("ALMEQM", 2, 34, nullptr), 0);
    EXPECT_EQ(count(2), 1);
    module()->thread.idle = 1;
    EXPECT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 163);
    module()->thread.idle = 0;
    // An unknown name answers what the device look-up answers.
    EXPECT_EQ(SetDeviceAlarm("ALMEQM", "NODEV", 34, nullptr, 1), -server::GetDeviceNumber("ALMEQM", "NODEV"));
    // The server's own name makes a server alarm on device 0.
    EXPECT_EQ(SetDeviceAlarm("ALMEQM", "almsrv", 34, nullptr, 1), 0);
    ASSERT_EQ(count(0), 1);
    EXPECT_EQ(first(0)->codeWord, 34u | kCwServer);
}

TEST_F(AlarmServer, RepeatWithinThreeSecondsChangesNothingButTheClearCount)
{
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "first"), 0);
    const uint32_t t0 = first(0)->time;
    ClearAlarm("ALMEQM", 0);
    now += 2;
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "first"), 0);
    EXPECT_EQ(first(0)->time, t0);
    EXPECT_EQ(first(0)->descriptor, kAlmNew);
    EXPECT_EQ(first(0)->clearCount, 0);
    EXPECT_EQ(count(0), 1);
    EXPECT_EQ(module()->alarms.numAlarms, 1);
}

TEST_F(AlarmServer, DataChangeAndOscillation)
{
    // Code 34 carries a text of up to 64 characters.
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "crate 1"), 0);
    now += 5;
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "crate 2"), 0);
    EXPECT_EQ(first(0)->descriptor, kAlmNew | kAlmDataChange);   // within the data-change window
    EXPECT_EQ(first(0)->time, static_cast<uint32_t>(now.load()));
    EXPECT_STREQ(reinterpret_cast<const char*>(first(0)->data), "crate 2");
    now += 31;
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "crate 3"), 0);
    EXPECT_EQ(first(0)->descriptor, kAlmDataChange);              // after it: no longer new

    // Cleared twice, then raised again without change: oscillation, the
    // time renewed once.
    ClearAlarm("ALMEQM", 0);
    ClearAlarm("ALMEQM", 0);
    now += 4;
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "crate 3"), 0);
    EXPECT_EQ(first(0)->descriptor, kAlmOscillation);
    EXPECT_EQ(first(0)->time, static_cast<uint32_t>(now.load()));
    EXPECT_EQ(first(0)->clearCount, 0);
    // Data for a code that keeps none is refused once the alarm is there.
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 15, nullptr), 0);
    now += 4;
    EXPECT_EQ(SetAlarm("ALMEQM", 1, 15, "x"), 103);
}

TEST_F(AlarmServer, TerminationRemovalTransientAndHeartbeat)
{
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    ASSERT_EQ(SetAlarmEx("ALMEQM", 1, 34, nullptr, kAlmTransient), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 2, 34, nullptr), 0);
    const long t0 = now;
    EXPECT_EQ(first(1)->descriptor, kAlmTransient | kAlmTerminated | kAlmNew);
    long terminated = 0, removed = 0, transientGone = 0;
    for (int s = 1; s <= 80; ++s) {
        ClearAlarm("ALMEQM", 0);
        ASSERT_EQ(survey(), 0);
        if (!terminated && first(0) != nullptr && (first(0)->descriptor & kAlmTerminated)) terminated = now;
        if (!removed && first(0) == nullptr) removed = now;
        if (!transientGone && first(1) == nullptr) transientGone = now;
    }
    // Terminated once the clear count passes 8 - 3 and 3 s have gone by.
    EXPECT_EQ(terminated, t0 + 6);
    EXPECT_EQ(removed, terminated + 31);
    EXPECT_EQ(transientGone, t0 + 31);
    // The untouched alarm of DEV2 still stands, new.
    ASSERT_NE(first(2), nullptr);
    EXPECT_EQ(first(2)->descriptor, kAlmNew);
    EXPECT_EQ(module()->alarms.numAlarms, 1);

    // After 1200 s without change: a heartbeat and a new time.
    now = t0 + 1200;
    survey(1);
    EXPECT_EQ(first(2)->descriptor, kAlmHeartbeat);
    EXPECT_EQ(first(2)->time, static_cast<uint32_t>(now.load()));
}

TEST_F(AlarmServer, SeverityChangeTerminatesAndTheNextRaiseStartsAnew)
{
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    EXPECT_EQ(first(0)->severity, 8);
    // A definition added later is found first: severity 12 from now on.
    ADSStruct d = definition(34, 12);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    now += 10;
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    EXPECT_EQ(count(0), 1);
    EXPECT_EQ(first(0)->descriptor, kAlmTerminated);
    EXPECT_EQ(first(0)->clearCount, 8);
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    ASSERT_EQ(count(0), 2);
    EXPECT_EQ(first(0)->severity, 12);
    EXPECT_EQ(first(0)->descriptor, kAlmNew);
}

TEST_F(AlarmServer, AFilterThatDoesNotHoldGivesItsAlternateSeverityOrSkips)
{
    ADSStruct d = definition(620, 9);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    // A filter of this test only (not in the client's list): "/C/S/D[MODE]!=3&sev=4".
    FilterComparison term{};
    term.comparator = 1;
    std::strcpy(term.text, "3");
    FilterLink filter{};
    filter.valid = 1;
    filter.parameter = 4;
    filter.comparisons = &term;
    std::strcpy(filter.devName, "/C/S/D[MODE]");
    AlarmDefinition* def = module()->alarms.definitions;
    def->filter = &filter;
    char text[256];
    getAlarmFilterString(&filter, text);
    EXPECT_STREQ(text, "/C/S/D[MODE]!=3&sev=4");
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 620, nullptr), 0);
    EXPECT_EQ(first(0)->severity, 9);
    filter.valid = 0;
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 620, nullptr), 0);
    EXPECT_EQ(first(1)->severity, 4);
    filter.parameter = -1;
    EXPECT_EQ(SetAlarm("ALMEQM", 2, 620, nullptr), 164);
    EXPECT_EQ(count(2), 0);
    def->filter = nullptr;
}

TEST_F(AlarmServer, FullTableReplacesTheLeastSevereBelowTheNewOne)
{
    SetAlarmTableMaximumSize(10);
    for (int code = 600; code < 610; ++code) {
        ADSStruct d = definition(code, code == 603 ? 2 : 5);
        ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
        ASSERT_EQ(SetAlarm("ALMEQM", 0, static_cast<uint32_t>(code), nullptr), 0);
    }
    ADSStruct high = definition(610, 10), low = definition(611, 1);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &high), 0);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &low), 0);
    ClearAlarm("ALMEQM", 0);
    now += 10;
    EXPECT_EQ(SetAlarm("ALMEQM", 0, 610, nullptr), 115);
    EXPECT_EQ(module()->alarms.numAlarms, 10);
    bool has603 = false;
    const server::AlmTblEntry* replaced = nullptr;
    for (const server::AlmTblEntry* a = first(0); a != nullptr; a = a->next) {
        has603 = has603 || a->codeWord == 603;
        if (a->codeWord == 610) replaced = a;
    }
    EXPECT_FALSE(has603);
    ASSERT_NE(replaced, nullptr);
    // It is a new alarm of its own severity, not one about to end.
    EXPECT_EQ(replaced->severity, 10);
    EXPECT_EQ(replaced->clearCount, 0);
    EXPECT_EQ(replaced->descriptor, kAlmNew);
    EXPECT_EQ(module()->alarms.highestSeverity, 10);
    // Nothing less severe than severity 1: nothing changes.
    EXPECT_EQ(SetAlarm("ALMEQM", 0, 611, nullptr), 115);
    for (const server::AlmTblEntry* a = first(0); a != nullptr; a = a->next) EXPECT_NE(a->codeWord, 611u);
}

TEST_F(AlarmServer, CountingPerModuleAndPerDevice)
{
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 34, nullptr), 0);
    now += 1;
    ADSStruct d = definition(700, 13);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 700, nullptr), 0);
    uint32_t latest = 0;
    int severity = 0, nl = 0, ns = 0;
    EXPECT_EQ(numAlarmsEx("ALMEQM", 1, &latest, &severity, &nl, &ns), 2);
    EXPECT_EQ(latest, static_cast<uint32_t>(now.load()));
    EXPECT_EQ(severity, 13);
    EXPECT_EQ(nl, 1);
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(numAlarmsEx("ALMEQM", -1, &latest, &severity, &nl, &ns), 3);
    EXPECT_EQ(severity, 13);
    // The settled time is the last whole second's: the two of the first.
    EXPECT_EQ(latest, static_cast<uint32_t>(now.load() - 1));
    EXPECT_EQ(nl, 2);
}

// A removed device takes its alarms with it: the module no longer counts
// them, and a device registered later in the slot starts without any.
TEST_F(AlarmServer, ARemovedDeviceTakesItsAlarmsWithIt)
{
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    ADSStruct d = definition(700, 13);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 700, nullptr), 0);
    int severityBefore = 0;
    uint32_t latest = 0;
    int nl = 0, ns = 0;
    ASSERT_EQ(numAlarmsEx("ALMEQM", -1, &latest, &severityBefore, &nl, &ns), 2);
    ASSERT_EQ(severityBefore, 13);

    ASSERT_EQ(server::RemoveDevice("ALMEQM", "DEV1"), 0);
    EXPECT_EQ(first(1), nullptr);
    int severity = 0;
    EXPECT_EQ(numAlarmsEx("ALMEQM", -1, &latest, &severity, &nl, &ns), 1);
    EXPECT_LT(severity, 13);
    EXPECT_EQ(ns, 1);
    ASSERT_EQ(server::RegisterDeviceName("ALMEQM", "NEWDEV", 1), 0);
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(numAlarmsEx("ALMEQM", 1, &latest, &severity, &nl, &ns), 0);
}

TEST_F(AlarmServer, CollapseAtTheHundredAndFirstAlarm)
{
    startWithBigModule();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(SetAlarm("BIGEQM", i, 34, nullptr), 0);
    std::vector<ALMSStruct> r(200);
    EXPECT_EQ(getAlarmsEx("BIGEQM", r.data(), 200, 0, 0, 0x7FFFFFFF, -1), 100);
    ASSERT_EQ(SetAlarm("BIGEQM", 100, 34, nullptr), 0);
    survey();
    ASSERT_EQ(getAlarmsEx("BIGEQM", r.data(), 200, 0, 0, 0x7FFFFFFF, -1), 1);
    EXPECT_EQ(r[0].almCode, 115);
    EXPECT_STREQ(r[0].almTag, "101 alarms: Hardware error");
    EXPECT_EQ(r[0].almDescriptor, kAlmNew);
    int16_t table[2];
    std::memcpy(table, r[0].almData, 4);
    EXPECT_EQ(table[0], 101);
    EXPECT_EQ(table[1], 34);
    EXPECT_EQ(numAlarms("BIGEQM", nullptr, nullptr), 1);

    // Mixed codes: the total.
    ASSERT_EQ(SetAlarm("BIGEQM", 1, 15, nullptr), 0);
    ASSERT_EQ(getAlarmsEx("BIGEQM", r.data(), 200, 0, 0, 0x7FFFFFFF, -1), 1);
    EXPECT_STREQ(r[0].almTag, "101 total alarms ( > 100)");
    // One device at a time is still listed alarm by alarm.
    EXPECT_EQ(getAlarmsEx("BIGEQM", r.data(), 200, 0, 0, 0x7FFFFFFF, 1), 2);
}

TEST_F(AlarmServer, TwoFileSystemsBelowTheirThresholdsRaiseIndexedDiskAlarms)
{
    setFreeBlocksReader([](const char* path) -> unsigned long { return std::strcmp(path, "/disk/a") == 0 ? 500 : 50; });
    ASSERT_EQ(SetFreeBlocksAlarmThreshold("/disk/a", 1000), 0);
    ASSERT_EQ(SetFreeBlocksAlarmThreshold("/disk/b", 1000), 0);
    ASSERT_EQ(SetFreeBlocksAlarmThreshold("/disk/a", 1000), 0);   // replaced, not added
    for (int i = 0; i < 8; ++i) ASSERT_EQ(SetFreeBlocksAlarmThreshold(("/p" + std::to_string(i)).c_str(), 0), 0);
    EXPECT_EQ(SetFreeBlocksAlarmThreshold("/p8", 1), 77);
    survey();
    ASSERT_EQ(count(0), 2);
    std::vector<uint32_t> words;
    for (const server::AlmTblEntry* a = first(0); a != nullptr; a = a->next) words.push_back(a->codeWord);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x40010000u + 169, 0x40000000u + 168}));
    auto r = list();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(r[1].almTag, "disk space is low");
    EXPECT_STREQ(reinterpret_cast<const char*>(r[1].almData), "/disk/a 500 kb");
    EXPECT_STREQ(r[1].device, "ALMSRV");
    EXPECT_EQ(r[1].almCode, static_cast<int32_t>(0x40000000u + 168));
}

TEST_F(AlarmServer, SettersKeepTheirBounds)
{
    EXPECT_EQ(SetAlarmCollapseWindow(3), 37);
    EXPECT_EQ(GetAlarmCollapseWindow(), 100);
    EXPECT_EQ(SetAlarmCollapseWindow(-4), 0);
    EXPECT_EQ(GetAlarmCollapseWindow(), 0);
    EXPECT_EQ(SetAlarmOscillationWindow(7), 37);
    EXPECT_EQ(SetAlarmOscillationWindow(9), 0);
    EXPECT_EQ(GetAlarmOscillationWindow(), 9);
    SetAlarmTerminationWindow(4);
    EXPECT_EQ(GetAlarmTerminationWindow(), 30);
    SetAlarmTerminationWindow(3601);
    EXPECT_EQ(GetAlarmTerminationWindow(), 30);
    EXPECT_EQ(SetAlarmSurveyInterval(5), 37);
    SetAlarmHeartbeat(4);
    EXPECT_EQ(GetAlarmHeartbeat(), 1200);
}

TEST_F(AlarmServer, LinkAndFileErrorAlarmsOfTheClient)
{
    module()->thread.initialized = 1;
    // A link error of link 3: code 65, the link in the tag.
    hooks::setAlarm(0, 0x20000041 + 3 * 0x10000, nullptr, "/CTX/OTHER/DEV[PRP]", 1, nullptr, 0);
    ASSERT_EQ(count(0), 1);
    auto r = list();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].almCode, 0x20030041);
    EXPECT_STREQ(r[0].almTag, "Link error: /CTX/OTHER/DEV[PRP]");
    EXPECT_STREQ(r[0].device, "ALMSRV");
    hooks::removeAlarm(0, 0x20000041 + 3 * 0x10000);
    EXPECT_EQ(first(0)->clearCount, 128);
    // The file error alarm: cleared straight to 128 with every alarm of
    // the device.
    hooks::setAlarm(0, 21, nullptr, "/some/file", 1, nullptr, 0);
    hooks::lasClearAlarm(0, 21, nullptr);
    for (const server::AlmTblEntry* a = first(0); a != nullptr; a = a->next) EXPECT_EQ(a->clearCount, 128);
}

TEST_F(AlarmServer, RaisesFromOtherThreadsDuringSurveysAndListings)
{
    SetAlarmSurveyInterval(10);
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; ++t)
        raisers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                SetAlarmEx("ALMEQM", t, static_cast<uint32_t>(30 + i % 5), nullptr, i % 3 == 0 ? kAlmTransient : 1);
                ClearAlarm("ALMEQM", t);
            }
        });
    std::vector<ALMSStruct> r(64);
    for (int i = 0; i < 300; ++i) {
        survey();
        getAlarmsEx("ALMEQM", r.data(), 64, 0, 0, 0x7FFFFFFF, -1);
        numAlarms("ALMEQM", nullptr, nullptr);
    }
    stop = true;
    for (auto& t : raisers) t.join();
    int n = 0;
    for (int d = 0; d < 3; ++d) n += count(d);
    EXPECT_EQ(module()->alarms.numAlarms, n);
}

} // namespace

namespace {

// The start reads its windows from the environment: a collapse window of 1
// to 4 is refused, a negative one switches collapsing off, a survey
// interval below the system tick is refused, and a delay holds the survey
// back (at most an hour).
TEST_F(AlarmServer, TheStartTakesItsWindowsFromTheEnvironment)
{
    struct Case {
        const char* collapse;
        int collapseWindow;
        const char* interval;
        int surveyInterval;
    } cases[] = {{"3", 100, "5", 1000}, {"-5", 0, "2500", 2500}, {"50", 50, "10", 10}, {"0", 0, "abc", 1000}};
    for (const Case& c : cases) {
        resetAlarmServer();
        setenv("KOSP_ALARM_COLLAPSE_WINDOW", c.collapse, 1);
        setenv("KOSP_ALARM_SURVEY_INTERVAL", c.interval, 1);
        isCentralAlarmServer(1);
        initAlarmServer();
        EXPECT_EQ(GetAlarmCollapseWindow(), c.collapseWindow) << c.collapse;
        EXPECT_EQ(GetAlarmSurveyInterval(), c.surveyInterval) << c.interval;
    }
    unsetenv("KOSP_ALARM_COLLAPSE_WINDOW");
    unsetenv("KOSP_ALARM_SURVEY_INTERVAL");

    resetAlarmServer();
    setAlarmClock(clock);
    setenv("KOSP_DELAY_ALARM_SURVEY", "7200", 1);
    isCentralAlarmServer(1);
    initAlarmServer();
    unsetenv("KOSP_DELAY_ALARM_SURVEY");
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    for (int i = 0; i < 10; ++i) ClearAlarm("ALMEQM", 0);
    // Held back for an hour: nothing is terminated before it is up.
    survey(3590);
    EXPECT_FALSE(first(0)->descriptor & kAlmTerminated);
    survey(20);
    EXPECT_TRUE(first(0)->descriptor & kAlmTerminated);
}

// Memory at or below the threshold (the figure is capped at 4 GiB - 1)
// raises the server alarm 184 on the first module's device 0, with both
// figures in Kb; at most once a minute.
TEST_F(AlarmServer, LowMainMemoryRaisesAServerAlarm)
{
    SetAvailableMemoryThreshold(4294967295LL);
    survey();
    ASSERT_EQ(count(0), 1);
    EXPECT_EQ(first(0)->codeWord, 0x800000B8u);
    const std::string data(reinterpret_cast<const char*>(first(0)->data));
    EXPECT_NE(data.find(" Kb is less than the 4194303 Kb threshold"), std::string::npos) << data;
    // Memory enough again: the next check, a minute later, only advances
    // the alarm's clear count.
    SetAvailableMemoryThreshold(1);
    survey(30);
    EXPECT_EQ(first(0)->clearCount, 0);
    survey(31);
    EXPECT_EQ(first(0)->clearCount, 1);
}

// A collapse that ended while no reader came: the survey ends the pending
// state itself a heartbeat and 20 s after the collapse's last change, and
// touches the alarms left, so that readers see them one by one again.
TEST_F(AlarmServer, ADanglingCollapseIsClearedByTheSurvey)
{
    startWithBigModule();
    SetAlarmHeartbeat(30);
    for (int i = 0; i < 101; ++i) ASSERT_EQ(SetAlarm("BIGEQM", i, 34, nullptr), 0);
    survey();
    std::vector<ALMSStruct> r(200);
    ASSERT_EQ(getAlarmsEx("BIGEQM", r.data(), 200, 0, 0, 0x7FFFFFFF, -1), 1);   // collapsed, pending from now
    // One alarm goes: the collapse terminates, but nobody reads.
    for (int i = 0; i < 10; ++i) ClearAlarm("BIGEQM", 0);
    survey(5);   // terminated
    survey();    // removed at once while the collapse is pending
    EXPECT_EQ(server::getExportListItem("BIGEQM")->alarms.numAlarms, 100);
    survey();    // the collapse ends
    EXPECT_EQ(numAlarms("BIGEQM", nullptr, nullptr), 1);
    survey(40);
    EXPECT_EQ(numAlarms("BIGEQM", nullptr, nullptr), 1);
    survey(15);   // heartbeat + 20 s after the collapse ended
    uint32_t latest = 0;
    EXPECT_EQ(numAlarms("BIGEQM", &latest, nullptr), 100);
    EXPECT_EQ(latest, static_cast<uint32_t>(now.load() + 1));
}

} // namespace
