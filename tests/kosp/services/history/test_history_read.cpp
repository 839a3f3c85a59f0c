#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "history_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_read.h"
#include "kosp/services/history/history_recording.h"

using namespace kosp;
using namespace kosp::history;

namespace {

double gNow = 0;
double dataClock() { return gNow; }
time_t dayClock() { return static_cast<time_t>(gNow); }
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

constexpr double kNoon = 1709640000.0;   // 2024-03-05 12:00:00 UTC

std::string floatRecord(double t, int32_t sys, float v)
{
    std::string s(20, '\0');
    std::memcpy(&s[0], &t, 8);
    std::memcpy(&s[8], &sys, 4);
    std::memcpy(&s[16], &v, 4);
    return s;
}

// A synchronous .HIST call of SENS by one client.
struct HistCall {
    server::ClnTblEntry client{};
    server::ContractConsumer consumer{};
    server::ContractListEntry c{};
    HistCall()
    {
        consumer.client = &client;
        consumer.mode = 1;
        c.consumers = &consumer;
        std::memcpy(c.c.eqm, "HEQM", 4);
        std::strcpy(c.c.property, "SENS.HIST");
        std::strcpy(c.c.device, "#0");
    }
};

class HistoryRead : public test::HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        gNow = kNoon + 1000;
        history::detail::setHistoryClock(dayClock);
        history::detail::setHistoryDataClock(dataClock);
        ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 2, noEqm, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(server::RegisterProperty("HEQM", "SENS", 1, FMT_FLOAT, 1, "sensor"), 0);
        const HistorySpecStruct spec = ringSpec();
        ASSERT_EQ(AppendHistoryInformation("HEQM", "SENS", "#0", 1, FMT_FLOAT, 40, &spec), 0);
        rec = hstRecord(0);
        ASSERT_STREQ(rec->fileName, "ta240305.28");
    }
    void TearDown() override
    {
        history::detail::setHistoryDataClock(nullptr);
        HistoryTest::TearDown();
    }
    // n records in a day file, one a second from t0, value = first + i.
    void dayFile(const char* name, double t0, int n, float first = 0)
    {
        std::ofstream out(home() + name, std::ios::binary);
        for (int i = 0; i < n; ++i) out << floatRecord(t0 + i, 1000 + i, first + static_cast<float>(i));
    }
    // The ring full of samples one a second up to now, value 100 at
    // kNoon + 940 (the oldest slot, next to be written, is never read).
    void fillRing()
    {
        for (int i = 0; i < 61; ++i) {
            rec->timeStamps[i] = kNoon + 939 + i;
            rec->sysStamps[i] = 4999 + i;
            const float v = 99.0f + static_cast<float>(i);
            std::memcpy(static_cast<char*>(rec->samples) + 4 * i, &v, 4);
        }
        rec->currentSlot = 60;
    }
    // One sample a second, 61 in the ring, a month of day files.
    static HistorySpecStruct ringSpec()
    {
        HistorySpecStruct spec{};
        spec.pollingRate = 1000;
        spec.archiveRate = 1000;
        spec.depthShort = 61;
        spec.depthLong = 1;
        spec.heartbeat = 900;
        return spec;
    }
    // A range input of two doubles.
    static DTYPE range(const double (&in)[2])
    {
        DTYPE i{};
        i.elementCount = 2;
        i.format = FMT_DOUBLE;
        i.data = const_cast<double*>(in);
        return i;
    }
    // An output descriptor of count elements over v.
    static DTYPE output(std::vector<double>& v, int count, int format)
    {
        DTYPE o{};
        o.elementCount = count;
        o.format = static_cast<int16_t>(format);
        o.data = v.data();
        return o;
    }
    HstTblEntry* rec = nullptr;
};

TEST_F(HistoryRead, LongTermOutputFormats)
{
    dayFile("ta240305.28", kNoon, 10, 1.5f);
    struct Case {
        int format;
        const char* carried;
        int size;
    } cases[] = {{FMT_DOUBLE, nullptr, 8},  {FMT_FLOAT, nullptr, 4},   {FMT_FLTINT, nullptr, 8},
                 {FMT_INTINT, nullptr, 8},  {FMT_DBLDBL, nullptr, 16}, {FMT_NAME16, nullptr, 16},
                 {FMT_NAME64DBL, nullptr, 72}, {FMT_INTFLTINT, nullptr, 12}, {FMT_FLTINTINT, nullptr, 12},
                 {FMT_HISTORY, "FLOAT", 20}, {FMT_HISTORY, "DOUBLE", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<char> out(static_cast<size_t>(c.size) * 10, 0);
        HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
        HistoryRange g{kNoon + 2, kNoon + 5, 0, 0, 0, 0, 0};
        ASSERT_EQ(getLTSData(&q, &g, out.data(), c.format, c.carried, 10), 4);
        const char* p2 = out.data() + c.size;   // the second point: kNoon + 3, value 4.5
        switch (c.format) {
        case FMT_DOUBLE: { double v; std::memcpy(&v, p2, 8); EXPECT_EQ(v, 4.5); break; }
        case FMT_FLOAT: { float v; std::memcpy(&v, p2, 4); EXPECT_EQ(v, 4.5f); break; }
        case FMT_FLTINT: { float v; int32_t t; std::memcpy(&v, p2, 4); std::memcpy(&t, p2 + 4, 4); EXPECT_EQ(v, 4.5f); EXPECT_EQ(t, static_cast<int32_t>(kNoon) + 3); break; }
        case FMT_INTINT: { int32_t v; std::memcpy(&v, p2, 4); EXPECT_EQ(v, 4); break; }
        case FMT_DBLDBL: { double v[2]; std::memcpy(v, p2, 16); EXPECT_EQ(v[0], 4.5); EXPECT_EQ(v[1], kNoon + 3); break; }
        case FMT_NAME16: EXPECT_STREQ(p2, "4.5"); break;
        case FMT_NAME64DBL: { double t; std::memcpy(&t, p2 + 64, 8); EXPECT_STREQ(p2, "4.5"); EXPECT_EQ(t, kNoon + 3); break; }
        case FMT_INTFLTINT: { int32_t t; float v; std::memcpy(&t, p2, 4); std::memcpy(&v, p2 + 4, 4); EXPECT_EQ(t, static_cast<int32_t>(kNoon) + 3); EXPECT_EQ(v, 4.5f); break; }
        case FMT_FLTINTINT: { int32_t sys; std::memcpy(&sys, p2 + 8, 4); EXPECT_EQ(sys, 1003); break; }
        case FMT_HISTORY: {
            double t;
            int32_t sys;
            std::memcpy(&t, p2, 8);
            std::memcpy(&sys, p2 + 8, 4);
            EXPECT_EQ(t, kNoon + 3);
            EXPECT_EQ(sys, 1003);
            if (c.size == 20) { float v; std::memcpy(&v, p2 + 16, 4); EXPECT_EQ(v, 4.5f); }
            else { double v; std::memcpy(&v, p2 + 16, 8); EXPECT_EQ(v, 4.5); }
            break;
        }
        }
    }
    std::vector<char> out(64);
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    HistoryRange g{kNoon + 2, kNoon + 5, 0, 0, 0, 0, 0};
    EXPECT_LT(getLTSData(&q, &g, out.data(), FMT_HISTORY, "NOSUCH", 2), 0);
}

TEST_F(HistoryRead, CountsStampsSnapshotsAndThinning)
{
    dayFile("ta240305.28", kNoon, 100);
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    // A count of 1 counts the samples of the range.
    double n = 0;
    HistoryRange g{kNoon + 10, kNoon + 29, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&q, &g, &n, FMT_DOUBLE, nullptr, 1), 20);
    EXPECT_EQ(n, 20);
    // By stamps.
    std::vector<double> v(100);
    g = {kNoon, kNoon + 99, 0, 0, 1050, 1054, 0};
    EXPECT_EQ(getLTSData(&q, &g, v.data(), FMT_DBLDBL, nullptr, 100), 5);
    EXPECT_EQ(v[0], 50);
    // A snapshot: the first sample at or after the time, or the stamp.
    float snap = -1;
    g = {kNoon + 20.5, kNoon + 20.5, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&q, &g, &snap, FMT_FLOAT, nullptr, 1), 1);
    EXPECT_EQ(snap, 21);
    snap = -1;
    g = {kNoon, kNoon + 99, 0, 0, 1030, 1030, 0};
    EXPECT_EQ(getLTSData(&q, &g, &snap, FMT_FLOAT, nullptr, 1), 1);
    EXPECT_EQ(snap, 30);
    {
        // Stamps two apart: a stamp between two samples takes the later.
        std::ofstream out(home() + "ta240305.28", std::ios::binary);
        for (int i = 0; i < 100; ++i) out << floatRecord(kNoon + i, 1000 + 2 * i, static_cast<float>(i));
    }
    snap = -1;
    g = {kNoon, kNoon + 99, 0, 0, 1051, 1051, 0};
    EXPECT_EQ(getLTSData(&q, &g, &snap, FMT_FLOAT, nullptr, 1), 1);
    EXPECT_EQ(snap, 26);
    EXPECT_EQ(g.endStamp, 1052);
    dayFile("ta240305.28", kNoon, 100);
    // Thinning keeps the count; a raster sets the spacing.
    std::vector<double> pairs(20);
    g = {kNoon, kNoon + 99, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&q, &g, pairs.data(), FMT_DBLDBL, nullptr, 10), 10);
    EXPECT_LT(pairs[0], pairs[2]);
    q.raster = 7;
    EXPECT_EQ(getLTSData(&q, &g, pairs.data(), FMT_DBLDBL, nullptr, 10), 10);
    EXPECT_EQ(pairs[2] - pairs[0], 7);
    // Bounds with a negative raster.
    q.raster = -1;
    g = {kNoon, kNoon + 99, 10.0f, 12.0f, 0, 0, 0};
    pairs.resize(200);
    EXPECT_EQ(getLTSData(&q, &g, pairs.data(), FMT_DBLDBL, nullptr, 100), 3);
    EXPECT_EQ(pairs[0], 10);
    // A range inside the ring's time belongs to the short-term read.
    q.raster = 0;
    g = {kNoon + 990, kNoon + 999, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&q, &g, pairs.data(), FMT_DBLDBL, nullptr, 10), 0);
}

// A thinned read keeps the large steps of the points-of-interest file.
TEST_F(HistoryRead, ThinnedReadsKeepPointsOfInterest)
{
    std::string main, poi;
    for (int i = 0; i < 1000; ++i) main += floatRecord(kNoon + i * 0.5, i, i == 501 ? 100.0f : 0.0f);
    poi = floatRecord(kNoon + 250.5, 501, 100.0f);
    std::ofstream(home() + "ta240305.28", std::ios::binary) << main;
    std::ofstream(home() + "pi240305.28", std::ios::binary) << poi;
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    HistoryRange g{kNoon, kNoon + 500, 0, 0, 0, 0, 0};
    std::vector<double> out(80);
    const int n = getLTSData(&q, &g, out.data(), FMT_DBLDBL, nullptr, 40);
    ASSERT_GT(n, 20);
    ASSERT_LE(n, 40);
    bool spike = false;
    for (int i = 0; i < n; ++i) {
        if (out[2 * i] == 100) spike = true;
        if (i > 0) {
            EXPECT_GE(out[2 * i + 1], out[2 * i - 1]);   // in time order
        }
    }
    EXPECT_TRUE(spike);
    // The points-of-interest file alone answers no count and no thinning.
    double count = 0;
    EXPECT_EQ(loadLTSData(0, "pi240305.28", &q, &g, &count, FMT_DOUBLE, nullptr, 1), -164);
}

TEST_F(HistoryRead, FortyPointsFromFilesSixtyFromTheRing)
{
    dayFile("ta240305.28", kNoon, 40);
    fillRing();
    const double in[2] = {kNoon - 10, kNoon + 999};
    std::vector<double> out(200);
    DTYPE o = output(out, 100, FMT_DBLDBL);
    DTYPE i = range(in);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, &i), 0);
    EXPECT_EQ(o.elementCount, 100);
    EXPECT_EQ(out[2 * 39], 39);
    EXPECT_EQ(out[2 * 39 + 1], kNoon + 39);
    EXPECT_EQ(out[2 * 40], 100);
    EXPECT_EQ(out[2 * 99], 159);
    EXPECT_EQ(o.timeStamp, kNoon + 999);
    EXPECT_EQ(o.systemDataStamp, 5059);
    // The ring alone: a count of one counts.
    double count = 0;
    o.elementCount = 1;
    o.format = FMT_DOUBLE;
    o.data = &count;
    const double recent[2] = {kNoon + 950, kNoon + 959};
    i.data = const_cast<double*>(recent);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, &i), 0);
    EXPECT_EQ(count, 10);
}

// Files that end the read one point short of the count (a complete read)
// return their points only: an element never written is not returned.
TEST_F(HistoryRead, AFileReadOnePointShortReturnsItsPointsOnly)
{
    dayFile("ta240305.28", kNoon, 9);
    const double in[2] = {kNoon - 10, kNoon + 20};
    std::vector<double> out(20, -1);
    DTYPE o = output(out, 10, FMT_DBLDBL);
    DTYPE i = range(in);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, &i), 0);
    EXPECT_EQ(o.elementCount, 9);
    EXPECT_EQ(out[2 * 8], 8);
    EXPECT_EQ(out[2 * 9], -1);
}

// Without input: the last samples by depth, from the files of the day and
// the ring behind them.
TEST_F(HistoryRead, ReadByDepth)
{
    dayFile("ta240305.28", kNoon + 900, 3);
    std::vector<double> out(20, -1);
    DTYPE o = output(out, 10, FMT_DBLDBL);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, nullptr), 0);
    EXPECT_EQ(o.elementCount, 3);
    EXPECT_EQ(out[4], 2);
    EXPECT_EQ(out[6], -1);
}

// A depth the day files do not reach starts at midnight of the oldest day
// that holds records (not of the 30th day examined), and a read in a plain
// format goes on past the empty day files before it: the records of three
// days ago are the answer.
TEST_F(HistoryRead, DepthBeyondTheFilesStartsAtTheirOldestDay)
{
    constexpr double kThreeDaysAgo = kNoon - 12 * 3600 - 3 * 86400;   // midnight of 2024-03-02
    dayFile("ta240302.28", kThreeDaysAgo + 3600, 5, 7);
    EXPECT_EQ(getStartTimeFromDepth("HEQM", "SENS", "#0", 10), kThreeDaysAgo);
    std::vector<double> out(10, -1);
    DTYPE o = output(out, 10, FMT_DOUBLE);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, nullptr), 0);
    EXPECT_EQ(o.elementCount, 5);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[4], 11);
    EXPECT_EQ(out[5], -1);
}

// A read in a plain format from a given start goes on past the day files
// that have nothing: the day before the only file is empty, and the records
// of that file are the answer (a caller paging on from the last time read
// would otherwise never reach them).
TEST_F(HistoryRead, APlainReadFromAnEmptyDayGoesOnToTheDayWithRecords)
{
    constexpr double kThreeDaysAgo = kNoon - 12 * 3600 - 3 * 86400;   // midnight of 2024-03-02
    dayFile("ta240302.28", kThreeDaysAgo + 3600, 5, 7);
    const double in[2] = {kThreeDaysAgo - 86400 + 3600, gNow};
    DTYPE i{};
    i.elementCount = 2;
    i.format = FMT_DOUBLE;
    i.data = const_cast<double*>(in);
    std::vector<double> out(10, -1);
    DTYPE o = output(out, 10, FMT_DOUBLE);
    ASSERT_EQ(GetLocalHistoryData("HEQM", "SENS.HIST", "#0", &o, &i), 0);
    EXPECT_EQ(o.elementCount, 5);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[4], 11);
    EXPECT_EQ(out[5], -1);
}

TEST_F(HistoryRead, ShortTermReads)
{
    fillRing();
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    std::vector<float> pairs(40);
    HistoryRange g{kNoon + 950, kNoon + 959, 0, 0, 0, 0, 0};
    EXPECT_EQ(getSTSData(&q, &g, pairs.data(), FMT_FLTINT, nullptr, 20), 10);
    EXPECT_EQ(pairs[0], 110);
    // Snapshot of the whole array at a time.
    float snap = 0;
    g = {kNoon + 970.5, kNoon + 970.5, 0, 0, 0, 0, 0};
    EXPECT_EQ(getSTSData(&q, &g, &snap, FMT_FLOAT, nullptr, 1), 1);
    EXPECT_EQ(snap, 131);
    // A snapshot by stamps takes the first sample at or after the stamp,
    // of the kind the range names: system stamps, or user stamps that lie
    // far above them.
    for (int i = 0; i < 61; ++i) rec->usrStamps[i] = 90000 + 2 * i;
    struct StampSnapshot {
        int32_t stamp;
        int kind;
        float value;
    } stamps[] = {{5010, 0, 110}, {90021, 1, 110}, {90022, 1, 110}};
    for (const StampSnapshot& k : stamps) {
        snap = 0;
        g = {kNoon + 900, kNoon + 999, 0, 0, k.stamp, k.stamp, k.kind};
        EXPECT_EQ(getSTSData(&q, &g, &snap, FMT_FLOAT, nullptr, 1), 1) << k.stamp;
        EXPECT_EQ(snap, k.value) << k.stamp;
        EXPECT_EQ(g.endStamp, k.kind ? 90022 : 5010) << k.stamp;
    }
    // DBLTIME of a float record holds (value, time) pairs.
    double dt[2];
    g = {kNoon + 960, kNoon + 960, 0, 0, 0, 0, 0};
    g.endTime = kNoon + 961;
    EXPECT_EQ(getSTSData(&q, &g, dt, FMT_DBLTIME, nullptr, 1), 2);
    // Errors.
    EXPECT_EQ(getSTSData(&q, &g, dt, FMT_DOUBLE, nullptr, 0), -25);
    q.element = 1;
    EXPECT_EQ(getSTSData(&q, &g, dt, FMT_DOUBLE, nullptr, 2), -37);
    q.element = 0;
    EXPECT_EQ(getSTSData(&q, &g, dt, FMT_STRUCT, nullptr, 2), -2);
    HistoryRequest none{"HEQM", "NOPE", "#0", 0, 0, 0};
    EXPECT_EQ(getSTSData(&none, &g, dt, FMT_DOUBLE, nullptr, 2), -12);
    // A depth in samples starts that many samples back.
    EXPECT_EQ(getStartTimeFromDepth("HEQM", "SENS", "#0", -10), kNoon + 999 - 10);
    EXPECT_EQ(getStartTimeFromDepth("HEQM", "SENS", "#0", -100), kNoon + 999 - 61);
}

TEST_F(HistoryRead, DevicesAndRedirection)
{
    ASSERT_GE(server::RegisterProperty("HEQM", "FAR", 1, FMT_FLOAT, 1, "far"), 0);
    HistoryRequest q{"HEQM", "SENS", "DEV1", 0, 0, 0};
    server::RegisterDeviceName("HEQM", "DEV0", 0);
    server::RegisterDeviceName("HEQM", "DEV1", 1);
    fillRing();
    float v[2];
    HistoryRange g{kNoon + 950, kNoon + 951, 0, 0, 0, 0, 0};
    // DEV1 is element 1 of a record of one element.
    EXPECT_EQ(getSTSData(&q, &g, v, FMT_FLOAT, nullptr, 2), -32);
    q.device = "DEV0";
    q.element = 0;   // the look-up gave the member index back
    EXPECT_EQ(getSTSData(&q, &g, v, FMT_FLOAT, nullptr, 2), 2);
    // A record kept elsewhere answers with the target in the call area.
    HistorySpecStruct spec{};
    spec.depthShort = 0;
    spec.depthLong = 1;
    spec.redirection = "/CTX/FARSRV/FARDEV[FARPROP]";
    ASSERT_EQ(AppendHistoryInformation("HEQM", "FAR", "#0", 1, FMT_FLOAT, 50, &spec), 0);
    HistoryRequest far{"HEQM", "FAR", "#0", 0, 0, 0};
    g = {kNoon, kNoon + 10, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&far, &g, v, FMT_FLOAT, nullptr, 2), -121);
    server::ExportListEntry* e = server::getExportListItem("HEQM");
    EXPECT_STREQ(e->callArea + 32, "FARSRV");
    EXPECT_STREQ(e->callArea + 128, "FARPROP");
    // Without a redirection of its own: the context's central history.
    EXPECT_EQ(getRemoteHistoryServer("HEQM", "SENS"), 121);
    EXPECT_STREQ(e->callArea + 32, "HISTORY");
    EXPECT_STREQ(e->callArea + 64, "HEXP.SENS");
    // A module in a failover pair goes by its failover name.
    e->failoverRole = 2;
    std::strcpy(e->failoverMaster, "SHAREDEXP");
    EXPECT_EQ(getRemoteHistoryServer("HEQM", "SENS"), 121);
    EXPECT_STREQ(e->callArea + 64, "SHAREDEXP.SENS");
    e->failoverRole = 0;
    e->failoverMaster[0] = 0;
}

// File bytes are not trusted: times that are no number, unordered or
// equal, and short files.
TEST_F(HistoryRead, BadFilesEndInsideTheFile)
{
    std::string bytes;
    for (int i = 0; i < 50; ++i) bytes += floatRecord(kNoon + 5, 0, 1);   // all equal
    std::ofstream(home() + "ta240305.28", std::ios::binary) << bytes;
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    std::vector<float> v(200);
    HistoryRange g{kNoon, kNoon + 10, 0, 0, 0, 0, 0};
    // Equal times fall into one time bin: the last replaces the others.
    EXPECT_EQ(getLTSData(&q, &g, v.data(), FMT_FLTINT, nullptr, 100), 1);
    bytes.clear();
    for (int i = 0; i < 50; ++i) bytes += floatRecord(kNoon + (i * 37) % 50, 0, 1);   // unordered
    bytes += "xyz";
    std::ofstream(home() + "ta240305.28", std::ios::binary) << bytes;
    g = {kNoon, kNoon + 60, 0, 0, 0, 0, 0};
    const int n = getLTSData(&q, &g, v.data(), FMT_FLTINT, nullptr, 100);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 50);
    bytes = floatRecord(kNoon, 0, 1) + floatRecord(std::numeric_limits<double>::quiet_NaN(), 0, 2) +
            floatRecord(kNoon + 2, 0, 3);
    std::ofstream(home() + "ta240305.28", std::ios::binary) << bytes;
    EXPECT_EQ(getLTSData(&q, &g, v.data(), FMT_FLTINT, nullptr, 100), -21);
    EXPECT_EQ(getLTSData(&q, &g, v.data(), FMT_DBLDBL, nullptr, 50), -21);
    EXPECT_EQ(locateRecordFromLTS((home() + "ta240305.28").c_str(), static_cast<int>(home().size()), 0, kNoon + 1), -21);
}

// A .HIST call with WRITE access saves the ring's samples of the range to
// the static repository first.
TEST_F(HistoryRead, WritingReadSavesTheRing)
{
    fillRing();
    HistCall call;
    server::ContractListEntry& c = call.c;
    server::ContractConsumer& consumer = call.consumer;
    c.c.access = 3;
    c.c.formatIn = FMT_DOUBLE % 256;
    c.c.sizeIn = 2;
    c.c.formatOut = FMT_DBLDBL % 256;
    c.c.sizeOut = 10;
    c.returnedSize = 10;
    const double in[2] = {kNoon + 950, kNoon + 954};
    std::vector<double> out(20);
    ASSERT_EQ(HISTQueryFunction(&c, reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out.data())), 0);
    EXPECT_EQ(c.returnedSize, 5);
    EXPECT_EQ(test::readAll(home() + "SAVED/ta240305.28").size(), 5u * 20);
    EXPECT_EQ(hstRecord(0)->hasSavedFiles, 1);
    // Timer transfers may not read history.
    consumer.mode = 3;
    EXPECT_EQ(HISTQueryFunction(&c, reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out.data())), 72);
}

// A read of the newest value that cannot have the table's mutex leaves it
// to the thread that holds it.
TEST_F(HistoryRead, NewestValueReadLeavesAMutexItDidNotGet)
{
    fillRing();
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ASSERT_EQ(WaitForMutex(hHistoryTableMutex, -1), 0);
        stage = 1;
        while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReleaseSystemMutex(hHistoryTableMutex);
    });
    while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HistCall call;
    call.c.c.access = 1;
    call.c.c.formatOut = FMT_FLOAT % 256;
    call.c.c.sizeOut = 1;
    call.c.returnedSize = 1;
    float out = 0;
    gIsRunningAsServer = 1;   // the log is written
    HISTQueryFunction(&call.c, nullptr, reinterpret_cast<char*>(&out));
    gIsRunningAsServer = 0;
    stage = 2;
    holder.join();
    EXPECT_EQ(test::readAll(dir() + "/fec.log").find("ReleaseMutex"), std::string::npos);
}

// HISTORIES and HISTORY.CMTS read an input whenever its format is given:
// a filter text or name, or a time range of two numbers; an input with too
// few elements is refused.
TEST_F(HistoryRead, ListingInputsNeedTheirElements)
{
    struct Case {
        int (*handler)(server::ContractListEntry*, const char*, char*);
        int formatIn, sizeIn, formatOut, code;
    } cases[] = {
        {historyRecordsQuery, FMT_NULL, 0, FMT_NAME16, 0},
        {historyRecordsQuery, FMT_CHAR, 0, FMT_NAME16, 23},
        {historyRecordsQuery, FMT_NAME16, 0, FMT_NAME16, 23},
        {historyRecordsQuery, FMT_INT32, 0, FMT_NAME16, 2},
        {localAnnotatedCMTSQuery, FMT_NULL, 0, FMT_INT32, 0},
        {localAnnotatedCMTSQuery, FMT_INT32, 0, FMT_INT32, 14},
        {localAnnotatedCMTSQuery, FMT_DOUBLE, 1, FMT_INT32, 14},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.formatIn) + "/" + std::to_string(k.sizeIn));
        server::ContractListEntry c{};
        std::memcpy(c.c.eqm, "HEQM", 4);
        std::strcpy(c.c.device, "#0");
        c.c.formatIn = static_cast<uint8_t>(k.formatIn % 256);
        c.c.sizeIn = k.sizeIn;
        c.c.formatOut = static_cast<uint8_t>(k.formatOut % 256);
        c.c.sizeOut = 4;
        c.returnedSize = 4;
        const std::vector<char> in(64, 0);
        std::vector<char> out(256, 0);
        EXPECT_EQ(k.handler(&c, in.data(), out.data()), k.code);
    }
}

// Key-value inputs: a text, and a string table whose tag claims more
// strings than the request holds.
TEST_F(HistoryRead, KeyValueInputs)
{
    fillRing();
    HistCall call;
    server::ContractListEntry& c = call.c;
    c.c.access = 1;
    c.c.formatOut = FMT_DBLDBL % 256;
    c.c.sizeOut = 10;
    const std::string start = std::to_string(static_cast<long long>(kNoon) + 950);
    const std::string stop = std::to_string(static_cast<long long>(kNoon) + 953);
    struct Case {
        int format;
        std::string input;
        const char* tag;
        int returned;
    } cases[] = {
        {FMT_CHAR, "startstamp=0,starttime=" + start + "\nstoptime=" + stop, "", 4},
        {FMT_STRING, "starttime=" + start + std::string(1, '\0') + "stoptime=" + stop + std::string(1, '\0'), "99", 4},
        {FMT_KEYVALUE, "nothing", "2", 0},
        {FMT_STRING, std::string("x\0", 2), "0", -103},
        {FMT_FLTINTINT, "abcd", "", -2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input);
        c.c.formatIn = static_cast<uint8_t>(k.format % 256);
        c.c.sizeIn = static_cast<int>(k.input.size());
        c.inputBytes = static_cast<int>(k.input.size());
        std::snprintf(c.c.tagIn, sizeof c.c.tagIn, "%s", k.tag);
        c.returnedSize = 10;
        std::vector<double> out(20);
        const int code = HISTQueryFunction(&c, k.input.data(), reinterpret_cast<char*>(out.data()));
        if (k.returned < 0) {
            EXPECT_EQ(code, -k.returned);
        } else if (k.returned > 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(c.returnedSize, k.returned);
            EXPECT_EQ(out[1], kNoon + 950);
        }
    }
}

TEST_F(HistoryRead, LastStoredValue)
{
    dayFile("ta240305.28", kNoon, 5, 7);
    float v = 0;
    double t = 0;
    EXPECT_EQ(GetLastStoredDataEx("HEQM", "SENS", "#0", 0, &v, FMT_FLOAT, 1, &t), 0);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(t, kNoon + 4);
    EXPECT_EQ(GetLastStoredData("HEQM", "SENS", "#0", 1, &v, FMT_FLOAT, 1), 37);
    EXPECT_EQ(GetLastStoredData("HEQM", "SENS", "#0", 0, &v, FMT_FLOAT, 0), 25);
    short depth = 0, months = 0;
    EXPECT_EQ(historyRecordDepth("sens", &depth, &months), 61);
    EXPECT_EQ(depth, 61);
    EXPECT_EQ(months, 1);
}

// A property name of the full 64 characters keeps all of them in its history
// record: a pushed sample is found by that name and read back. (A .HIST call
// cannot carry such a name: the suffix would not fit the 64-byte field.)
TEST_F(HistoryRead, FullWidthPropertyName)
{
    const std::string name = std::string(63, 'W') + "Z";
    ASSERT_GE(server::RegisterProperty("HEQM", name.c_str(), 1, FMT_FLOAT, 1, "wide"), 0);
    const HistorySpecStruct spec = ringSpec();
    ASSERT_EQ(AppendHistoryInformation("HEQM", name.c_str(), "#0", 1, FMT_FLOAT, 42, &spec), 0);
    float v = 5;
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_FLOAT;
    d.data = &v;
    d.timeStamp = gNow;
    ASSERT_EQ(AppendHistoryData("HEQM", name.c_str(), "#0", &d), 0);
    HistoryRequest q{"HEQM", name.c_str(), "#0", 0, 0, 0};
    HistoryRange g{gNow, gNow, 0, 0, 0, 0, 0};
    float back = 0;
    EXPECT_EQ(getSTSData(&q, &g, &back, FMT_FLOAT, nullptr, 1), 1);
    EXPECT_EQ(back, 5);
    // A name that differs only in its 64th character is another record.
    const std::string other = std::string(63, 'W') + "Y";
    EXPECT_EQ(AppendHistoryData("HEQM", other.c_str(), "#0", &d), 12);
}

} // namespace

// A record of two {int32 a, float b} structures: read whole as STRUCT,
// member by member as numbers.
class HistoryStructRead : public HistoryRead {
protected:
    void SetUp() override
    {
        HistoryRead::SetUp();
        if (GetStructSize("HPair") == 0) {
            ASSERT_EQ(AddFieldToStruct("HPair", 0, 1, FMT_INT32, "a"), 0);
            ASSERT_EQ(AddFieldToStruct("HPair", 4, 1, FMT_FLOAT, "b"), 0);
        }
        ASSERT_EQ(GetStructSize("HPair"), 8);
        ASSERT_GE(server::RegisterProperty("HEQM", "PAIR", 16, FMT_STRUCT, 1, "pairs"), 0);
        server::PropertyListStruct* p = server::GetPropertyListStruct("HEQM", "PAIR", nullptr);
        ASSERT_NE(p, nullptr);
        std::strcpy(p->tagOut, "HPair");
        const HistorySpecStruct spec = ringSpec();
        ASSERT_EQ(AppendHistoryInformation("HEQM", "PAIR", "#0", 2, FMT_STRUCT, 41, &spec), 0);
        pair = hstRecord(1);
        ASSERT_STREQ(pair->tag, "HPair");
        ASSERT_EQ(pair->recordSize, 16);
        // Sample i: {10 i, i + 0.5} and {20 i, i + 0.25}.
        std::ofstream out(home() + pair->fileName, std::ios::binary);
        for (int i = 0; i < 10; ++i) out << pairRecord(kNoon + i, 1000 + i, i);
        for (int i = 0; i < 61; ++i) {
            pair->timeStamps[i] = kNoon + 939 + i;
            pair->sysStamps[i] = 4999 + i;
            fillPairs(static_cast<char*>(pair->samples) + 16 * i, 100 + i);
        }
        pair->currentSlot = 60;
    }
    static void fillPairs(char* p, int i)
    {
        const int32_t a[2] = {10 * i, 20 * i};
        const float b[2] = {static_cast<float>(i) + 0.5f, static_cast<float>(i) + 0.25f};
        for (int k = 0; k < 2; ++k) {
            std::memcpy(p + 8 * k, &a[k], 4);
            std::memcpy(p + 8 * k + 4, &b[k], 4);
        }
    }
    static std::string pairRecord(double t, int32_t sys, int i)
    {
        std::string s(32, '\0');
        std::memcpy(&s[0], &t, 8);
        std::memcpy(&s[8], &sys, 4);
        fillPairs(&s[16], i);
        return s;
    }
    HstTblEntry* pair = nullptr;
};

TEST_F(HistoryStructRead, StructuresAndTheirMembers)
{
    struct Case {
        const char* what;
        bool ring;           // else the day file
        double from, to;
        int element, field, format;
        const char* tag;
        int count;
        int result;
        int32_t a;           // first point: member a (STRUCT) or the value
        double value;        // first point's number or member b
    } cases[] = {
        {"day STRUCT element 0", false, kNoon + 2, kNoon + 5, 0, 0, FMT_STRUCT, "HPair", 10, 4, 20, 2.5},
        {"day STRUCT element 1", false, kNoon + 2, kNoon + 5, 1, 0, FMT_STRUCT, "HPair", 10, 4, 40, 2.25},
        {"ring STRUCT element 1", true, kNoon + 950, kNoon + 954, 1, 0, FMT_STRUCT, "HPair", 10, 5, 2220, 111.25},
        {"day STRUCT count full", false, kNoon + 2, kNoon + 9, 0, 0, FMT_STRUCT, "HPair", 3, 3, 20, 2.5},
        {"day member b as double", false, kNoon + 2, kNoon + 5, 1, 1, FMT_DOUBLE, nullptr, 10, 4, 0, 2.25},
        {"ring member a as double", true, kNoon + 950, kNoon + 954, 0, 0, FMT_DOUBLE, nullptr, 10, 5, 0, 1110},
        {"day snapshot: both", false, kNoon + 3, kNoon + 3, 0, 0, FMT_STRUCT, "HPair", 2, 2, 30, 3.5},
        {"ring snapshot: one", true, kNoon + 960, kNoon + 960, 0, 0, FMT_STRUCT, "HPair", 1, 1, 1210, 121.5},
        {"day other layout", false, kNoon + 2, kNoon + 5, 0, 0, FMT_STRUCT, "DSUMMARY", 10, -62, 0, 0},
        {"ring other layout", true, kNoon + 950, kNoon + 954, 0, 0, FMT_STRUCT, "DSUMMARY", 10, -62, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> out(16 * 10, 0);
        HistoryRequest q{"HEQM", "PAIR", "#0", c.element, c.field, 0};
        HistoryRange g{c.from, c.to, 0, 0, 0, 0, 0};
        const int n = c.ring ? getSTSData(&q, &g, out.data(), c.format, c.tag, c.count)
                             : getLTSData(&q, &g, out.data(), c.format, c.tag, c.count);
        ASSERT_EQ(n, c.result);
        if (n <= 0) continue;
        if (c.format == FMT_STRUCT) {
            int32_t a;
            float b;
            std::memcpy(&a, out.data(), 4);
            std::memcpy(&b, out.data() + 4, 4);
            EXPECT_EQ(a, c.a);
            EXPECT_EQ(b, static_cast<float>(c.value));
            // Nothing past the points read.
            EXPECT_EQ(std::count(out.begin() + 8 * n, out.end(), 0), static_cast<long>(out.size()) - 8 * n);
        } else {
            double v;
            std::memcpy(&v, out.data(), 8);
            EXPECT_EQ(v, c.value);
        }
    }
    // STRUCT only for a structure record.
    std::vector<char> out(64);
    HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
    HistoryRange g{kNoon + 2, kNoon + 5, 0, 0, 0, 0, 0};
    EXPECT_EQ(getLTSData(&q, &g, out.data(), FMT_STRUCT, "HPair", 4), -2);
}

// .HIST as STRUCT: sizes count bytes, and a count of one structure over a
// range (a count query) has no number to answer with.
TEST_F(HistoryStructRead, HistCallCountsBytes)
{
    HistCall call;
    server::ContractListEntry& c = call.c;
    std::strcpy(c.c.property, "PAIR.HIST");
    c.c.access = 1;
    c.c.formatIn = FMT_DOUBLE % 256;
    c.c.sizeIn = 2;
    c.c.formatOut = FMT_STRUCT % 256;
    std::strcpy(c.c.tagOut, "HPair");
    c.c.sizeOut = 80;
    c.returnedSize = 80;
    const double in[2] = {kNoon + 2, kNoon + 5};
    std::vector<char> out(80);
    ASSERT_EQ(HISTQueryFunction(&c, reinterpret_cast<const char*>(in), out.data()), 0);
    EXPECT_EQ(c.returnedSize, 4 * 8);
    int32_t a;
    std::memcpy(&a, out.data() + 8, 4);
    EXPECT_EQ(a, 30);
    c.c.sizeOut = c.returnedSize = 8;
    EXPECT_EQ(HISTQueryFunction(&c, reinterpret_cast<const char*>(in), out.data()), 2);
    std::strcpy(c.c.tagOut, "NoSuchTag");
    c.c.sizeOut = c.returnedSize = 80;
    EXPECT_EQ(HISTQueryFunction(&c, reinterpret_cast<const char*>(in), out.data()), 62);
}

// A snapshot of an image record: its header and the lesser of its frame
// and the count of bytes, as a call's output lays them out.
TEST_F(HistoryRead, ImageSnapshots)
{
    ASSERT_GE(server::RegisterProperty("HEQM", "CAM", 100, FMT_IMAGE, 1, "camera"), 0);
    const HistorySpecStruct spec = ringSpec();
    ASSERT_EQ(AppendHistoryInformation("HEQM", "CAM", "#0", 100, FMT_IMAGE, 42, &spec), 0);
    HstTblEntry* cam = hstRecord(1);
    ASSERT_TRUE(cam->hasDataPool);
    auto* pool = static_cast<HstPoolEntry*>(cam->samples);
    for (int i = 0; i < 61; ++i) {
        ASSERT_GE(pool[i].capacity, 288);
        cam->timeStamps[i] = kNoon + 939 + i;
        const int32_t frame = i;
        std::memset(pool[i].buffer, 0, 288);
        std::memcpy(pool[i].buffer + 136, &frame, 4);
        std::memset(pool[i].buffer + 188, i, 100);
        pool[i].used = 288;
    }
    cam->currentSlot = 60;
    struct Case {
        int count;
        int format;
        int result;
    } cases[] = {{400, FMT_IMAGE, 100}, {100, FMT_IMAGE, 100}, {30, FMT_IMAGE, 30}, {400, FMT_DOUBLE, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<char> out(188 + static_cast<size_t>(c.count) + 8, '#');
        HistoryRequest q{"HEQM", "CAM", "#0", 0, 0, 0};
        HistoryRange g{kNoon + 960, kNoon + 960, 0, 0, 0, 0, 0};
        ASSERT_EQ(getSTSData(&q, &g, out.data(), c.format, nullptr, c.count), c.result);
        if (c.result <= 0) continue;
        EXPECT_EQ(out[188 + static_cast<size_t>(c.result)], '#');   // nothing past the frame or the count
        int32_t frame;
        std::memcpy(&frame, out.data() + 136, 4);
        EXPECT_EQ(frame, 21);
        EXPECT_EQ(out[188 + static_cast<size_t>(c.result) - 1], 21);
    }
}

// A read of every record of a range in plain numbers takes a shorter road
// than the general walk: both give the same bytes and last values, over
// several read blocks, with points replaced within the time bin and times
// that step back.
TEST_F(HistoryRead, PlainRangeReadsMatchTheGeneralWalk)
{
    constexpr int kRecords = 20000;   // 400 kB: several read blocks
    std::string bytes;
    for (int i = 0; i < kRecords; ++i) {
        double t = kNoon - 20000 + i * 0.5;
        if (i % 997 == 5) t -= 3;                        // a step back: skipped
        if (i % 1013 == 7) t = kNoon - 20000 + (i - 1) * 0.5 + 0.0004;   // replaces the point before
        bytes += floatRecord(t, i, static_cast<float>(i) * 0.25f);
    }
    std::ofstream(home() + "ta240305.28", std::ios::binary) << bytes;
    for (int format : {FMT_DBLDBL, FMT_DBLTIME, FMT_DOUBLE, FMT_FLOAT}) {
        SCOPED_TRACE(format);
        const size_t size = static_cast<size_t>(GetFormatSize(format)) * kRecords;
        std::vector<char> plain(size, '#'), general(size, '#');
        HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
        HistoryRange g{kNoon - 20000, kNoon - 11000, 0, 0, 0, 0, 0};
        const int a = getLTSData(&q, &g, plain.data(), format, nullptr, kRecords);
        const double lastTime = gHistTimeStamp;
        const int32_t lastSys = gHistSysStamp;
        gHistTimeStamp = 0;
        gHistSysStamp = 0;
        q.raster = -1;   // bounds that hold every value: the general walk
        g = {kNoon - 20000, kNoon - 11000, -1e30f, 1e30f, 0, 0, 0};
        const int b = getLTSData(&q, &g, general.data(), format, nullptr, kRecords);
        EXPECT_GT(a, 17000);
        EXPECT_EQ(a, b);
        EXPECT_TRUE(plain == general);
        EXPECT_EQ(lastTime, gHistTimeStamp);
        EXPECT_EQ(lastSys, gHistSysStamp);
    }
}
