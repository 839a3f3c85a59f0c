#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "history_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_read.h"
#include "../../runtime/thread_test_support.h"
#include "kosp/services/history/history_recording.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::readAll;

namespace {

double gNow = 0;
float gValue = 0;
int gCode = 0;
int gCalls = 0;

double dataClock() { return gNow; }
time_t dayClock() { return static_cast<time_t>(gNow); }

int sensorEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    ++gCalls;
    if (gCode != 0) return gCode;
    if (out != nullptr && out->data != nullptr && out->format == FMT_FLOAT) std::memcpy(out->data, &gValue, 4);
    return 0;
}

// 2024-03-05 12:00:00 UTC.
constexpr double kNoon = 1709640000.0;

class HistoryRecording : public test::HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        gNow = kNoon;
        gValue = 0;
        gCode = 0;
        gCalls = 0;
        history::detail::setHistoryClock(dayClock);
        history::detail::setHistoryDataClock(dataClock);
        history::detail::resetRecording();
        installHistoryRecording();
        ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 1, sensorEqm, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(server::RegisterProperty("HEQM", "SENS", 1, FMT_FLOAT, 1, "sensor"), 0);
    }
    void TearDown() override
    {
        history::detail::setHistoryDataClock(nullptr);
        history::detail::resetRecording();
        SetHistoryDeactivateOnError(0);
        hooks::scheduleHistory.install(nullptr);
        hooks::serverHistoryPass.install(nullptr);
        hooks::getRBSummary.install(nullptr);
        HistoryTest::TearDown();
    }
    // Polled every second, heartbeat 900 s.
    static HistorySpecStruct specOf(int archive, int depthShort, int depthLong)
    {
        HistorySpecStruct spec{};
        spec.pollingRate = 1000;
        spec.archiveRate = archive;
        spec.depthShort = depthShort;
        spec.depthLong = depthLong;
        spec.heartbeat = 900;
        return spec;
    }
    HstTblEntry* record(int heartbeat, float rel, float abs, int depthLong = 1, int archive = 1000)
    {
        HistorySpecStruct spec = specOf(archive, 20, depthLong);
        spec.heartbeat = heartbeat;
        spec.tolerancePct = rel;
        spec.toleranceAbs = abs;
        EXPECT_EQ(AppendHistoryInformation("HEQM", "SENS", "#0", 1, FMT_FLOAT, 40, &spec), 0);
        return hstRecord(0);
    }
    // A data-pool record of a module's property: polled and archived
    // every second, ten samples in the ring, a month of day files.
    void poolRecord(const char* eqm, const char* property, int length, int format, int index)
    {
        ASSERT_GE(server::RegisterProperty(eqm, property, length, format, 1, "pooled"), 0);
        HistorySpecStruct spec{};
        spec.pollingRate = 1000;
        spec.archiveRate = 1000;
        spec.depthShort = 10;
        spec.depthLong = 1;
        spec.heartbeat = 900;
        ASSERT_EQ(AppendHistoryInformation(eqm, property, "#0", length, format, index, &spec), 0);
        ASSERT_TRUE(hstRecord(0)->hasDataPool);
    }
    // One second later, one pass reading value v.
    void pass(float v)
    {
        gNow += 1;
        gValue = v;
        historyCycle(0);
    }
    // The archived values of the record's file (float records).
    std::vector<float> archived(const HstTblEntry* r)
    {
        const std::string bytes = readAll(home() + r->fileName);
        std::vector<float> values;
        for (size_t at = 0; at + 20 <= bytes.size(); at += 20) {
            float v;
            std::memcpy(&v, bytes.data() + at + 16, 4);
            values.push_back(v);
        }
        return values;
    }
};

TEST_F(HistoryRecording, ChangedValuesEverySecondUnchangedOnHeartbeat)
{
    HstTblEntry* r = record(900, 0, 0);
    for (int i = 0; i < 5; ++i) pass(static_cast<float>(i + 1));
    EXPECT_EQ(archived(r), (std::vector<float>{1, 2, 3, 4, 5}));
    // Unchanged for 898 s more: nothing; the heartbeat writes it again.
    for (int i = 0; i < 898; ++i) pass(5);
    EXPECT_EQ(archived(r).size(), 5u);
    pass(5);
    pass(5);
    EXPECT_EQ(archived(r).size(), 6u);
    EXPECT_EQ(gCalls, 905);
}

TEST_F(HistoryRecording, ToleranceAndWritePrevious)
{
    HstTblEntry* r = record(900, 0, 0.5f);
    pass(10.0f);
    pass(10.4f);
    EXPECT_EQ(archived(r), (std::vector<float>{10.0f}));
    pass(10.6f);
    // The reading before the change (10.4) is newer than the last archive.
    EXPECT_EQ(archived(r), (std::vector<float>{10.0f, 10.4f, 10.6f}));
}

TEST_F(HistoryRecording, HeartbeatZeroArchivesEverySample)
{
    HstTblEntry* r = record(0, 0, 100);
    for (int i = 0; i < 4; ++i) pass(1);
    EXPECT_EQ(archived(r).size(), 4u);
}

// The archive-rate test allows one system tick, as the reading does: a pass
// a little early still archives when polling and archive rates are equal.
TEST_F(HistoryRecording, APassOneTickEarlyStillArchives)
{
    HstTblEntry* r = record(900, 0, 0);
    pass(1);
    gNow += 1.0 - gSystemTick / 2000.0;
    gValue = 2;
    historyCycle(0);
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(archived(r), (std::vector<float>{1, 2}));
}

// A record that keeps no samples is passed over before it is ever set up:
// its module is not asked for members or values.
TEST_F(HistoryRecording, ARecordWithoutSamplesIsNeverSetUp)
{
    HstTblEntry* r = record(900, 0, 0);
    r->depthShort = -1;
    pass(1);
    pass(2);
    EXPECT_FALSE(r->initialized);
    EXPECT_EQ(gCalls, 0);
}

TEST_F(HistoryRecording, NotReadyForcesTheNextPassAndErrorsDeactivate)
{
    HstTblEntry* r = record(900, 0, 0);
    pass(1);
    ASSERT_EQ(gCalls, 1);
    gCode = 29;
    pass(1);
    EXPECT_EQ(gCalls, 2);
    // The interval has not passed, but the pass runs again at once.
    gNow += 0.001;
    historyCycle(0);
    EXPECT_EQ(gCalls, 3);
    gCode = 36;
    SetHistoryDeactivateOnError(1);
    pass(1);
    EXPECT_EQ(r->depthShort, -1);
    const int calls = gCalls;
    gCode = 0;
    pass(2);
    pass(3);
    EXPECT_EQ(gCalls, calls);
}

TEST_F(HistoryRecording, SummaryRecordWritesOneSummaryAMinute)
{
    const HistorySpecStruct spec = specOf(60000, 120, 0);
    ASSERT_EQ(AppendHistoryInformation("HEQM", "SENS", "#0", 1, FMT_FLOAT, 41, &spec), 0);
    HstTblEntry* r = hstRecord(0);
    ASSERT_TRUE(r->isSummary);
    for (int i = 0; i < 130; ++i) pass(static_cast<float>(i % 10));
    const std::string bytes = readAll(home() + r->fileName);
    ASSERT_EQ(bytes.size() % 64, 0u);
    ASSERT_GE(bytes.size() / 64, 2u);
    ASSERT_LE(bytes.size() / 64, 3u);
    SummaryStruct s;
    std::memcpy(&s, bytes.data() + 64 + 16, 48);
    EXPECT_NEAR(s.average, 4.5, 0.3);
    EXPECT_EQ(s.maximum, 9);
    EXPECT_EQ(s.minimum, 0);
    EXPECT_GE(s.counts, 58);
    EXPECT_LE(s.counts, 61);
    // Too short a span for one polling interval.
    SummaryStruct none{};
    r->pollingRate = 5000;
    EXPECT_EQ(getRBSummary(0, &none, 1), 146);
}

// A summary record's ring holds its plain readings: a read over the ring
// gives them in every plain output format, point by point and as a
// snapshot.
TEST_F(HistoryRecording, SummaryRecordsRingReadsItsReadings)
{
    HstTblEntry* r = record(900, 0, 0, 0, 60000);
    ASSERT_TRUE(r->isSummary);
    for (int i = 1; i <= 30; ++i) pass(static_cast<float>(i));   // value i at kNoon + i
    // The ring of 20 slots: the readings 12 to 30 (the oldest slot is the
    // next one written).
    struct Case {
        int format;
        size_t size;
    } cases[] = {{FMT_FLOAT, 4}, {FMT_DOUBLE, 8}, {FMT_FLTINT, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<char> out(40 * c.size, 0);
        HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
        HistoryRange g{kNoon + 1, kNoon + 30, 0, 0, 0, 0, 0};
        ASSERT_EQ(getSTSData(&q, &g, out.data(), c.format, nullptr, 40), 19);
        for (int k = 0; k < 19; ++k) {
            const char* p = out.data() + static_cast<size_t>(k) * c.size;
            double v;
            if (c.format == FMT_DOUBLE) {
                std::memcpy(&v, p, 8);
            } else {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            }
            EXPECT_EQ(v, 12 + k) << k;
            if (c.format == FMT_FLTINT) {
                int32_t t;
                std::memcpy(&t, p + 4, 4);
                EXPECT_EQ(t, static_cast<int32_t>(kNoon) + 12 + k) << k;
            }
        }
        // Five points thinned over the span, and a snapshot five seconds back.
        HistoryRange thin{kNoon + 11, kNoon + 30, 0, 0, 0, 0, 0};
        const int thinned = getSTSData(&q, &thin, out.data(), c.format, nullptr, 5);
        EXPECT_GE(thinned, 1);
        EXPECT_LE(thinned, 5);
        HistoryRange snap{kNoon + 25, kNoon + 25, 0, 0, 0, 0, 0};
        ASSERT_EQ(getSTSData(&q, &snap, out.data(), c.format, nullptr, 1), 1);
        double v;
        if (c.format == FMT_DOUBLE) {
            std::memcpy(&v, out.data(), 8);
        } else {
            float f;
            std::memcpy(&f, out.data(), 4);
            v = f;
        }
        EXPECT_EQ(v, 25);
    }
}

// The readings of one pass carry the pass's stamp, however long the pass.
TEST_F(HistoryRecording, EveryRecordOfAPassCarriesThePassStamp)
{
    ASSERT_GE(server::RegisterProperty("HEQM", "OTHER", 1, FMT_FLOAT, 1, "another sensor"), 0);
    HstTblEntry* first = record(900, 0, 0);
    const HistorySpecStruct spec = specOf(1000, 20, 1);
    ASSERT_EQ(AppendHistoryInformation("HEQM", "OTHER", "#0", 1, FMT_FLOAT, 41, &spec), 0);
    ASSERT_EQ(nHistoryRecords.load(), 2);
    // A clock that moves on at every look.
    history::detail::setHistoryDataClock([] { return gNow += 0.0001; });
    for (int i = 0; i < 3; ++i) {
        pass(static_cast<float>(i));
        const HstTblEntry* second = hstRecord(1);
        ASSERT_GT(first->timeStamps[first->currentSlot], 0);
        EXPECT_EQ(first->timeStamps[first->currentSlot], second->timeStamps[second->currentSlot]) << i;
    }
}

TEST_F(HistoryRecording, PushedSamples)
{
    HstTblEntry* r = record(900, 0, 0);
    float v = 3.5f;
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_FLOAT;
    d.timeStamp = kNoon + 10;
    d.data = &v;
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", "#0", &d), 0);
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", "#0", &d), 0);   // equal time: accepted
    d.timeStamp = kNoon + 9;
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", "#0", &d), 178);
    d.elementCount = 2;
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", "#0", &d), 12);
    d.elementCount = 1;
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", nullptr, nullptr), 20);
    EXPECT_EQ(r->timeStamps[r->currentSlot], kNoon + 10);
    EXPECT_FALSE(archived(r).empty());
    // A redirected record keeps no ring: refused.
    r->depthShort = -1;
    d.timeStamp = kNoon + 20;
    EXPECT_EQ(AppendHistoryData("HEQM", "SENS", "#0", &d), 38);
}

TEST_F(HistoryRecording, PointsOfInterest)
{
    server::UnitsRecord units{};
    std::strcpy(units.units, "V");
    units.minimum = 0;
    units.maximum = 100;
    ASSERT_EQ(server::RegisterEquipmentModule("PEXP", "PEQM", 1, sensorEqm, nullptr, nullptr, 0, nullptr), 0);
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_FLOAT;
    ASSERT_EQ(server::RegisterPropertyInformationEx("PEQM", "VOLT", &out, nullptr, 1, 0, 0, "volts", &units, nullptr, -1,
                                                    nullptr),
              0);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 10;
    spec.depthLong = 1;
    spec.heartbeat = 0;
    ASSERT_EQ(AppendHistoryInformation("PEQM", "VOLT", "#0", 1, FMT_FLOAT, 42, &spec), 0);
    HstTblEntry* r = hstRecord(0);
    pass(1);
    EXPECT_EQ(r->poiMode, 1);   // by range: steps above a tenth of 100
    pass(5);
    pass(20);
    pass(21);
    const std::string pi = readAll(home() + "pi" + std::string(r->fileName + 2));
    ASSERT_EQ(pi.size(), 20u);
    float v;
    std::memcpy(&v, pi.data() + 16, 4);
    EXPECT_EQ(v, 20);
}

TEST_F(HistoryRecording, ChangeOfDayRenamesTheFilesAndCompletes)
{
    HstTblEntry* r = record(0, 0, 0);
    pass(1);
    EXPECT_STREQ(r->fileName, "ta240305.28");
    gNow += 12 * 3600;   // past midnight
    pass(2);
    EXPECT_STREQ(r->fileName, "ta240306.28");
    EXPECT_EQ(archived(r), (std::vector<float>{2}));
    pass(3);
    EXPECT_EQ(archived(r), (std::vector<float>{2, 3}));
}

// A standard-set record rotates once at a change of day, though the change
// stays pending while another record's outdated files wait for removal:
// rotating again would reset the file it writes today.
TEST_F(HistoryRecording, StandardRecordRotatesOncePerChangeOfDay)
{
    stdFileSetProbe.store(1);
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    HstTblEntry* r = record(0, 0, 0);
    ASSERT_EQ(r->useStdFiles, 1);
    ASSERT_GE(server::RegisterProperty("HEQM", "LATE", 1, FMT_FLOAT, 1, "late"), 0);
    gIsLclHstLateAddition.store(1);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 20;
    spec.depthLong = 1;
    ASSERT_EQ(AppendHistoryInformation("HEQM", "LATE", "#0", 1, FMT_FLOAT, 41, &spec), 0);
    ASSERT_EQ(hstRecord(1)->useStdFiles, 0);
    pass(1);
    gNow += 12 * 3600;
    for (int i = 0; i < 5; ++i) pass(static_cast<float>(10 + i));
    EXPECT_STREQ(r->fileName, "ts240306.28");
    HstFileHeader h{};
    const std::string bytes = readAll(home() + "ts240306.28");
    ASSERT_GE(bytes.size(), 16u);
    std::memcpy(&h, bytes.data(), 16);
    EXPECT_EQ(h.position, 5u * 20);
    stdFileSetProbe.store(0);
}

TEST_F(HistoryRecording, SchedulingSamplesAtOnce)
{
    HstTblEntry* r = record(0, 0, 0);
    pass(1);
    const int calls = gCalls;
    gNow += 0.01;
    ASSERT_EQ(hooks::scheduleHistory(hooks::kScheduleMark, "HEQM", "SENS", nullptr), 1);
    hooks::scheduleHistory(hooks::kScheduleRun, "HEQM", nullptr, nullptr);
    EXPECT_EQ(gCalls, calls + 1);
    EXPECT_EQ(r->appended, 0);
    // The record of "#0" is also the record of the name of device 0.
    ASSERT_EQ(server::RegisterDeviceName("HEQM", "SENSOR0", 0), 0);
    EXPECT_EQ(hooks::scheduleHistory(hooks::kScheduleMark, "HEQM", "SENS", "SENSOR0"), 1);
    EXPECT_EQ(hooks::scheduleHistory(hooks::kScheduleMark, "HEQM", "SENS", "#1"), 0);
}

TEST_F(HistoryRecording, FillingTheRing)
{
    record(0, 0, 0);
    const float pairs[] = {1.0f, 0, 2.0f, 0};
    int32_t raw[4];
    std::memcpy(raw, pairs, sizeof raw);
    raw[1] = 100;
    raw[3] = 101;
    EXPECT_EQ(setSTSData("HEQM", "SENS", "#0", 0, raw, FMT_FLTINT, 2), 2);
    EXPECT_EQ(setSTSData("HEQM", "SENS", "#0", 0, raw, FMT_INTINT, 2), -2);
    EXPECT_EQ(setSTSData("HEQM", "SENS", "#0", 1, raw, FMT_FLTINT, 2), -37);
    EXPECT_EQ(setSTSData("HEQM", "SENS", "#0", 0, raw, FMT_FLTINT, 0), -25);
    EXPECT_EQ(hstRecord(0)->timeStamps[1], 101);
    EXPECT_EQ(hstRecord(0)->currentSlot, 1);
}

// A device number names the element of a row stored as "#0".
TEST_F(HistoryRecording, FillingOneElementOfARow)
{
    ASSERT_GE(server::RegisterProperty("HEQM", "ROW", 8, FMT_FLOAT, 1, "row"), 0);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 4;
    ASSERT_EQ(AppendHistoryInformation("HEQM", "ROW", "#0", 8, FMT_FLOAT, 44, &spec), 0);
    const HstTblEntry* r = hstRecord(0);
    const float pair[] = {5.0f, 0};
    EXPECT_EQ(setSTSData("HEQM", "ROW", "#3", 0, pair, FMT_FLTINT, 1), 1);
    float row[8];
    std::memcpy(row, r->samples, sizeof row);
    EXPECT_EQ(row[3], 5.0f);
    EXPECT_EQ(row[0], 0.0f);
    EXPECT_EQ(setSTSData("HEQM", "ROW", "#12", 0, pair, FMT_FLTINT, 1), -37);
}

const char* gText = "one";

int textEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out == nullptr || out->format != FMT_STRING) return 2;
    auto** texts = static_cast<const char**>(out->data);
    texts[0] = "fixed";
    texts[1] = gText;
    return 0;
}

// Texts of a STRING record are packed into the ring's pool, archived with
// their bodies and read back as HISTORY points of the element.
TEST_F(HistoryRecording, TextRecordsThroughThePool)
{
    ASSERT_EQ(server::RegisterEquipmentModule("TEXP", "TEQM", 1, textEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(poolRecord("TEQM", "NOTES", 2, FMT_STRING, 43));
    const std::string longText(5000, 'x');   // grows the pool buffer
    for (const char* t : {"one", "two", longText.c_str(), "four"}) {
        gText = t;
        pass(0);
    }
    std::vector<char> out(20000);
    HistoryRequest q{"TEQM", "NOTES", "#0", 1, 0, 0};
    HistoryRange g{kNoon, kNoon + 10, 0, 0, 0, 0, 0};
    const int bytes = getSTSData(&q, &g, out.data(), FMT_HISTORY, "STRING", static_cast<int>(out.size()));
    ASSERT_EQ(bytes, (16 + 4) + (16 + 4) + (16 + 5001) + (16 + 5));
    EXPECT_STREQ(out.data() + 16, "one");
    EXPECT_EQ(std::string(out.data() + 40 + 16), longText);
    // A snapshot gives the texts of one sample from element 0, packed with
    // their zeros, as many as fit; only into the record's own format.
    struct Snap {
        int count;
        int format;
        int result;
        std::string texts;
    } snaps[] = {{100, FMT_STRING, 10, std::string("fixed\0one\0", 10)},
                 {8, FMT_STRING, 6, std::string("fixed\0", 6)},
                 {5, FMT_STRING, 0, ""},
                 {100, FMT_KEYVALUE, -2, ""}};
    auto snapshots = [&](bool ring) {
        for (const Snap& c : snaps) {
            SCOPED_TRACE(std::string(ring ? "ring " : "file ") + std::to_string(c.count));
            std::vector<char> snap(static_cast<size_t>(c.count) + 8, '#');
            HistoryRequest sq{"TEQM", "NOTES", "#0", 1, 0, 0};
            HistoryRange sg{kNoon, kNoon, 0, 0, 0, 0, 0};
            const int n = ring ? getSTSData(&sq, &sg, snap.data(), c.format, nullptr, c.count)
                               : getLTSData(&sq, &sg, snap.data(), c.format, nullptr, c.count);
            EXPECT_EQ(n, ring || c.result >= 0 ? c.result : 0);
            if (n > 0) {
                EXPECT_EQ(std::string(snap.data(), static_cast<size_t>(n)), c.texts);
            }
            // Never past the count.
            EXPECT_EQ(snap[static_cast<size_t>(c.count)], '#');
        }
    };
    snapshots(true);
    // The same from the day file and its pool file.
    HstTblEntry* r = hstRecord(0);
    r->depthShort = 10;
    gNow += 1000;   // the range lies before the ring's time now
    q = {"TEQM", "NOTES", "#0", 1, 0, 0};
    g = {kNoon, kNoon + 10, 0, 0, 0, 0, 0};
    std::fill(out.begin(), out.end(), 0);
    const int fromFile = getLTSData(&q, &g, out.data(), FMT_HISTORY, "STRING", static_cast<int>(out.size()));
    EXPECT_GT(fromFile, 0);
    EXPECT_STREQ(out.data() + 16, "one");
    snapshots(false);
    // A plain number output cannot carry the pool.
    EXPECT_EQ(getSTSData(&q, &g, out.data(), FMT_DOUBLE, nullptr, 10), -2);
}

// A GSPECTRUM module fills its header and, behind it, as many floats as
// it has now, as for any call.
int gFloats = 3;
int spectrumEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out == nullptr || out->format != FMT_GSPECTRUM) return 2;
    GSpectrumHeader h{};
    h.id = gFloats;
    std::strcpy(h.comment, "scan");
    std::memcpy(out->data, &h, sizeof h);
    auto* floats = static_cast<char*>(out->data) + sizeof h;
    const int n = std::min(gFloats, out->elementCount);
    for (int i = 0; i < n; ++i) {
        const float v = static_cast<float>(gFloats * 10 + i);
        std::memcpy(floats + 4 * i, &v, 4);
    }
    out->elementCount = gFloats;   // 40 claims more than it was given
    return 0;
}

// A GSPECTRUM record keeps its header and the floats filled in the pool; a
// snapshot gives the header and the lesser of the stored and the asked
// floats, from the ring and from the day file with its pool file.
TEST_F(HistoryRecording, SpectraThroughThePool)
{
    ASSERT_EQ(server::RegisterEquipmentModule("GEXP", "GEQM", 1, spectrumEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(poolRecord("GEQM", "SCAN", 16, FMT_GSPECTRUM, 44));
    for (int n : {3, 40, 6}) {   // 40: more than the record holds
        gFloats = n;
        pass(0);
    }
    struct Snap {
        double at;
        int count;
        int format;
        int result;
    } snaps[] = {{kNoon + 1, 100, FMT_GSPECTRUM, 3}, {kNoon + 2, 100, FMT_GSPECTRUM, 16},
                 {kNoon + 3, 4, FMT_GSPECTRUM, 4},   {kNoon + 3, 100, FMT_DOUBLE, -2}};
    auto snapshots = [&](bool ring) {
        for (const Snap& c : snaps) {
            SCOPED_TRACE(std::string(ring ? "ring " : "file ") + std::to_string(c.at - kNoon) + " " +
                         std::to_string(c.count));
            std::vector<char> snap(244 + 4 * static_cast<size_t>(c.count) + 8, '#');
            HistoryRequest q{"GEQM", "SCAN", "#0", 0, 0, 0};
            HistoryRange g{c.at, c.at, 0, 0, 0, 0, 0};
            const int n = ring ? getSTSData(&q, &g, snap.data(), c.format, nullptr, c.count)
                               : getLTSData(&q, &g, snap.data(), c.format, nullptr, c.count);
            EXPECT_EQ(n, ring || c.result >= 0 ? c.result : 0);
            // Never past the header and the count of floats.
            EXPECT_EQ(snap[244 + 4 * static_cast<size_t>(c.count)], '#');
            if (n <= 0) continue;
            GSpectrumHeader h;
            std::memcpy(&h, snap.data(), sizeof h);
            EXPECT_STREQ(h.comment, "scan");
            const int filled = h.id;
            for (int i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, snap.data() + 244 + 4 * i, 4);
                EXPECT_EQ(v, static_cast<float>(filled * 10 + i));
            }
            EXPECT_EQ(snap[244 + 4 * static_cast<size_t>(n)], '#');
        }
    };
    snapshots(true);
    gNow += 1000;   // the samples lie before the ring's time now
    snapshots(false);
}

TEST_F(HistoryRecording, ConsoleListing)
{
    record(900, 0.05f, 0.5f);
    pass(1);
    test::ConsoleCapture capture;
    outputEqmHistories("heqm");
    const std::string text = capture.take();
    EXPECT_NE(text.find(" Registered History Records for heqm"), std::string::npos) << text;
    EXPECT_NE(text.find(" [ 40] SENS #0 : 1 float values (20 deep, 1 months)"), std::string::npos) << text;
    EXPECT_NE(text.find("archive tolerance       : absolute 0.5, relative 5 percent"), std::string::npos) << text;
    EXPECT_NE(text.find("current file name       : ta240305.28"), std::string::npos) << text;
    outputEqmHistories("OTHER");
    EXPECT_EQ(capture.take().find("SENS"), std::string::npos);
}

// Reads on other threads while the pass writes the rings and the files and
// records are appended (the table grows past its first block).
TEST_F(HistoryRecording, ReadsWhileThePassWritesAndTheTableGrows)
{
    HstTblEntry* r = record(0, 0, 0);
    (void)r;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<double> out(200);
        while (!stop.load()) {
            HistoryRequest q{"HEQM", "SENS", "#0", 0, 0, 0};
            HistoryRange g{kNoon - 100, kNoon + 1000, 0, 0, 0, 0, 0};
            getSTSData(&q, &g, out.data(), FMT_DBLDBL, nullptr, 100);
            q = {"HEQM", "SENS", "#0", 0, 0, 0};
            g = {kNoon - 100, kNoon + 1000, 0, 0, 0, 0, 0};
            getLTSData(&q, &g, out.data(), FMT_DBLDBL, nullptr, 100);
            SummaryStruct s{};
            getSTSDataSummary("HEQM", "SENS", "#0", &s, 10);
        }
    });
    std::thread adder([&] {
        for (int i = 0; i < 100; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "P%d", i);
            server::RegisterProperty("HEQM", name, 1, FMT_FLOAT, 1, "more");
            HistorySpecStruct spec{};
            spec.pollingRate = 1000;
            spec.archiveRate = 1000;
            spec.depthShort = 10;
            spec.depthLong = 1;
            AppendHistoryInformation("HEQM", name, "#0", 1, FMT_FLOAT, 100 + i, &spec);
        }
    });
    for (int i = 0; i < 200; ++i) pass(static_cast<float>(i));
    adder.join();
    for (int i = 0; i < 20; ++i) pass(static_cast<float>(i));
    stop.store(true);
    reader.join();
    EXPECT_EQ(nHistoryRecords.load(), 101);
    EXPECT_GE(archived(hstRecord(0)).size(), 200u);
}

} // namespace
