// The local history's files over days and months: every kind of record on
// the standard set and on appended files, the data-pool files beside them,
// and the configuration that decides what is recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "history_support.h"
#include "kosp/client/fec_xml.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_read.h"
#include "kosp/services/history/history_recording.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::readAll;

namespace {

double gNow = 0;
int gSample = 0;   // what the module answers: the number of the reading

double dataClock() { return gNow; }
time_t dayClock() { return static_cast<time_t>(gNow); }

// FLOAT: the number; STRING: "v<number>" and "fixed"; IMAGE: a header with
// the number as frame number and 8 bytes of it.
int diskEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out == nullptr || out->data == nullptr) return 0;
    switch (out->format) {
    case FMT_FLOAT: {
        const float v = static_cast<float>(gSample);
        std::memcpy(out->data, &v, 4);
        return 0;
    }
    case FMT_STRING: {
        static char text[16];
        std::snprintf(text, sizeof text, "v%d", gSample);
        auto** texts = static_cast<const char**>(out->data);
        texts[0] = text;
        texts[1] = "fixed";
        return 0;
    }
    case FMT_IMAGE: {
        ImageHeader h{};
        h.frameNumber = gSample;
        h.appFrameSize = 8;
        std::memcpy(out->data, &h, sizeof h);
        std::memset(static_cast<char*>(out->data) + sizeof h, gSample, 8);
        return 0;
    }
    default:
        return 2;
    }
}

// 2024-03-31 00:00:00 and 2024-04-01 00:00:00 UTC (the tests run in UTC).
constexpr double kMarch31 = 1711843200.0;
constexpr double kApril1 = 1711929600.0;

// A synchronous .HIST call of one client.
struct HistCall {
    server::ClnTblEntry client{};
    server::ContractConsumer consumer{};
    server::ContractListEntry c{};
    HistCall(const char* property, int format, int size)
    {
        consumer.client = &client;
        consumer.mode = 1;
        c.consumers = &consumer;
        std::memcpy(c.c.eqm, "DEQM", 4);
        std::snprintf(c.c.property, sizeof c.c.property, "%s.HIST", property);
        std::strcpy(c.c.device, "#0");
        c.c.access = 1;
        c.c.formatIn = FMT_DOUBLE % 256;
        c.c.sizeIn = 2;
        c.c.formatOut = static_cast<uint8_t>(format % 256);
        c.c.sizeOut = size;
        c.returnedSize = size;
    }
    int ask(double from, double to, void* out)
    {
        const double in[2] = {from, to};
        return HISTQueryFunction(&c, reinterpret_cast<const char*>(in), static_cast<char*>(out));
    }
};

class HistoryDisk : public test::HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        gIsRunningAsServer = 1;   // the server's log is written
        gNow = kMarch31 - 4;
        gSample = 0;
        history::detail::setHistoryClock(dayClock);
        history::detail::setHistoryDataClock(dataClock);
        history::detail::resetRecording();
        installHistoryRecording();
        ASSERT_EQ(server::RegisterEquipmentModule("DEXP", "DEQM", 1, diskEqm, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_GE(server::RegisterProperty("DEQM", "VALUE", 1, FMT_FLOAT, 1, "value"), 0);
        ASSERT_GE(server::RegisterProperty("DEQM", "TEXT", 2, FMT_STRING, 1, "texts"), 0);
        ASSERT_GE(server::RegisterProperty("DEQM", "FRAME", 64, FMT_IMAGE, 1, "frames"), 0);
    }
    void TearDown() override
    {
        stdFileSetProbe.store(0);
        history::detail::setHistoryDataClock(nullptr);
        history::detail::resetRecording();
        hooks::scheduleHistory.install(nullptr);
        hooks::serverHistoryPass.install(nullptr);
        hooks::getRBSummary.install(nullptr);
        HistoryTest::TearDown();
    }
    // One second later, one pass reading sample n.
    void pass(int n)
    {
        gNow += 1;
        gSample = n;
        historyCycle(0);
    }
    std::string log() const { return readAll(dir() + "/fec.log"); }
};

// Every kind of record keeps its samples over a change of day and one of
// month, on the standard set and on appended files; read back through
// .HIST from the files alone.
TEST_F(HistoryDisk, EveryKindOfRecordOverDayAndMonthChanges)
{
    struct Case {
        const char* what;
        const char* property;
        int length;
        int format;
        bool summary;
        bool standard;
    } cases[] = {
        {"plain", "VALUE", 1, FMT_FLOAT, false, false},
        {"plain, standard", "VALUE", 1, FMT_FLOAT, false, true},
        {"summary", "VALUE", 1, FMT_FLOAT, true, false},
        {"summary, standard", "VALUE", 1, FMT_FLOAT, true, true},
        {"image", "FRAME", 64, FMT_IMAGE, false, false},
        {"image, standard", "FRAME", 64, FMT_IMAGE, false, true},
        {"texts", "TEXT", 2, FMT_STRING, false, false},
        {"texts, standard", "TEXT", 2, FMT_STRING, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Files of their full size are not needed here.
        stdFileSetProbe.store(1);
        SetUseStandardHistoryFiles(c.standard ? 1 : 0);
        SetHistoryLateAddtionWindow(-1);
        HistorySpecStruct spec{};
        spec.pollingRate = 1000;
        spec.archiveRate = c.summary ? 2000 : 1000;
        spec.depthShort = 20;
        spec.depthLong = c.summary ? 0 : 2 << 16;   // two days
        spec.heartbeat = 0;
        ASSERT_EQ(AppendHistoryInformation("DEQM", c.property, "#0", c.length, c.format, 50, &spec), 0);
        HstTblEntry* r = hstRecord(0);
        ASSERT_EQ(r->useStdFiles, c.standard ? 1 : 0);
        ASSERT_EQ(r->isSummary, c.summary ? 1 : 0);
        // Three samples before midnight and three after, on 30 and 31 March.
        std::vector<double> times;
        int n = 0;
        for (double start : {kMarch31 - 4, kApril1 - 4}) {
            gNow = start;
            for (int i = 0; i < 6; ++i) {
                pass(++n);
                times.push_back(gNow);
                // A summary has nothing to summarise at its first reading.
                if (!c.summary) {
                    ASSERT_EQ(r->fileError, 0) << "sample " << n;
                }
            }
        }
        EXPECT_EQ(std::string(r->fileName).substr(2), "240401.32");
        // Only the files answer now.
        std::memset(r->timeStamps, 0, sizeof(double) * static_cast<size_t>(r->depthShort));
        gNow += 3600;
        if (c.summary) {
            // At least one summary in each half minute around the changes.
            for (double start : {kMarch31 - 4, kApril1 - 4}) {
                HistCall count(c.property, FMT_DOUBLE, 1);
                double found = 0;
                ASSERT_EQ(count.ask(start, start + 4, &found), 0);
                EXPECT_GE(found, 1);
                ASSERT_EQ(count.ask(start + 4, start + 7, &found), 0);
                EXPECT_GE(found, 1);
            }
            continue;
        }
        if (c.format == FMT_FLOAT) {
            HistCall count(c.property, FMT_DOUBLE, 1);
            double found = 0;
            ASSERT_EQ(count.ask(times.front() - 0.5, times.back() + 0.5, &found), 0);
            EXPECT_EQ(found, 12);
        }
        // A snapshot is the first sample at or after its time: one missing
        // shows as the next one.
        for (size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const int expected = static_cast<int>(i) + 1;
            std::vector<char> out(512, '#');
            if (c.format == FMT_FLOAT) {
                HistCall snap(c.property, FMT_FLOAT, 1);
                ASSERT_EQ(snap.ask(times[i], times[i], out.data()), 0);
                float v;
                std::memcpy(&v, out.data(), 4);
                EXPECT_EQ(v, expected);
            } else if (c.format == FMT_STRING) {
                HistCall snap(c.property, FMT_STRING, 100);
                ASSERT_EQ(snap.ask(times[i], times[i], out.data()), 0);
                const std::string texts = "v" + std::to_string(expected) + std::string("\0fixed\0", 7);
                EXPECT_EQ(std::string(out.data(), texts.size()), texts);
            } else {
                HistCall snap(c.property, FMT_IMAGE, 8);
                ASSERT_EQ(snap.ask(times[i], times[i], out.data()), 0);
                ImageHeader h;
                std::memcpy(&h, out.data(), sizeof h);
                EXPECT_EQ(h.frameNumber, expected);
                EXPECT_EQ(out[sizeof h + 7], static_cast<char>(expected));
            }
        }
    }
}

// A data-pool record on the standard set gets its pool files with its main
// files: each sized for a day of samples with a reset header, an outdated
// pair recycled together; its samples then go to them.
TEST_F(HistoryDisk, StandardFilesOfADataPoolRecord)
{
    gNow = 1709380800;   // 2024-03-02 12:00 UTC
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    SetStandardSpillOverSize(0);
    HstFileHeader old{64, 5, 32, 0};
    std::ofstream(home() + "ts240201.32", std::ios::binary).write(reinterpret_cast<const char*>(&old), 16);
    std::ofstream(home() + "td240201.32", std::ios::binary) << "outdated pool";
    // Today's main file is there and sound; its pool file is too short.
    {
        std::vector<char> today(16 + 1440 * 32, 0);
        const HstFileHeader sound{0, 0, 32, 0};
        std::memcpy(today.data(), &sound, 16);
        std::ofstream(home() + "ts240302.32", std::ios::binary).write(today.data(), static_cast<long>(today.size()));
        std::ofstream(home() + "td240302.32", std::ios::binary) << std::string(100, 'p');
    }
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 60000;   // 1440 records a day
    spec.depthShort = 4;
    spec.depthLong = 1 << 16;   // a day
    ASSERT_EQ(AppendHistoryInformation("DEQM", "TEXT", "#0", 2, FMT_STRING, 50, &spec), 0);
    HstTblEntry* r = hstRecord(0);
    ASSERT_EQ(r->useStdFiles, 1);
    ASSERT_TRUE(r->hasDataPool);
    EXPECT_STREQ(r->fileName, "ts240302.32");
    for (const char* day : {"240301.32", "240302.32"}) {
        SCOPED_TRACE(day);
        struct stat st{};
        ASSERT_EQ(stat((home() + "ts" + day).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 16 + 1440 * 32);
        ASSERT_EQ(stat((home() + "td" + day).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 16 + 1440LL * r->poolCapacity);
        for (const char* prefix : {"ts", "td"}) {
            HstFileHeader h{};
            std::memcpy(&h, readAll(home() + prefix + day).data(), 16);
            EXPECT_EQ(h.position, 0u);
            EXPECT_EQ(h.time, 0);
            EXPECT_EQ(h.recordSize, 32);
        }
    }
    // The outdated pair became one of the two days.
    EXPECT_NE(access((home() + "ts240201.32").c_str(), F_OK), 0);
    EXPECT_NE(access((home() + "td240201.32").c_str(), F_OK), 0);
    const std::string text = log();
    EXPECT_NE(text.find("HIST: creating file space for history rec 50 (0x32) (depth 0 months)"), std::string::npos);
    EXPECT_NE(text.find("file space includes 31 separate files per month"), std::string::npos);
    EXPECT_NE(text.find("HIST: file space for history rec 50 (0x32) requires"), std::string::npos);
    EXPECT_NE(text.find("HIST: rec 50 (0x32) file pool capacity for 0 records needs to be adjusted to 1440 records"),
              std::string::npos);
    // A reading lands in both: the reference in the main file, the texts
    // in the pool file.
    pass(7);
    ASSERT_EQ(r->fileError, 0);
    HstFileHeader main{}, pool{};
    std::memcpy(&main, readAll(home() + "ts240302.32").data(), 16);
    const std::string poolBytes = readAll(home() + "td240302.32");
    std::memcpy(&pool, poolBytes.data(), 16);
    EXPECT_EQ(main.position, 32u);
    const std::string body = std::string("v7\0fixed\0", 9);
    EXPECT_EQ(pool.position, 16u + body.size());
    EXPECT_EQ(poolBytes.substr(16 + 16, body.size()), body);
}

// More outdated files than one scan lists: the list is scanned again once
// used up, so that every file made is a recycled one.
TEST_F(HistoryDisk, RecyclingRescansPastAHundredOutdatedFiles)
{
    gNow = 1709380800;   // 2024-03-02 12:00 UTC
    stdFileSetProbe.store(1);
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    // 150 files of 2023, long out of a depth of three months.
    for (int m = 1; m <= 5; ++m)
        for (int d = 1; d <= 30; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, "ts23%02d%02d.32", m, d);
            std::ofstream(home() + name) << "old";
        }
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    spec.depthLong = 3;
    ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 50, &spec), 0);
    // 4 months of 31 day files are made, all from the outdated ones.
    int outdated = 0, made = 0;
    for (int m = 1; m <= 5; ++m)
        for (int d = 1; d <= 30; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, "ts23%02d%02d.32", m, d);
            if (access((home() + name).c_str(), F_OK) == 0) ++outdated;
        }
    for (const char* month : {"2312", "2401", "2402", "2403"})
        for (int d = 1; d <= 31; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, "ts%s%02d.32", month, d);
            if (access((home() + name).c_str(), F_OK) == 0) ++made;
        }
    EXPECT_EQ(made, 124);
    EXPECT_EQ(outdated, 150 - 124);
}

// A day depth reaching into the month before: the files of that month
// still inside the depth leave fewer to make in this one.
TEST_F(HistoryDisk, DayDepthIntoTheMonthBefore)
{
    gNow = 1709380800;   // 2024-03-02 12:00 UTC
    stdFileSetProbe.store(1);
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    // Five days back from 2 March reach 26 February.
    for (const char* name : {"ts240226.32", "ts240227.32", "ts240228.32", "ts240229.32"})
        std::ofstream(home() + name) << "in depth";
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    spec.depthLong = 5 << 16;
    ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 50, &spec), 0);
    for (int d = 1; d <= 6; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "ts2403%02d.32", d);
        EXPECT_EQ(access((home() + name).c_str(), F_OK) == 0, d <= 3) << name;
    }
    EXPECT_EQ(access((home() + "ts240226.32").c_str(), F_OK), 0);
}

const char* kCsvHeader =
    "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,TOLERANCE,SHORT_DEPTH,LONG_DEPTH,"
    "FILTER\n";

// A FILTER cell that does not parse is logged and the record records
// without it; filters come and go by record index.
TEST_F(HistoryDisk, FilterThatDoesNotParseIsLoggedAndLeftOff)
{
    writeText("history.csv", std::string(kCsvHeader) + "1,DEQM,VALUE,#0,1,FLOAT,1000,1000,,10,1,no operator here\n");
    historyInit("DEXP", "DEQM");
    ASSERT_EQ(nHistoryRecords.load(), 1);
    HstTblEntry* r = hstRecord(0);
    EXPECT_EQ(r->filter, nullptr);
    EXPECT_NE(log().find("HIST: could not apply filter no operator here to record 1 : "), std::string::npos);
    pass(1);
    pass(2);
    EXPECT_EQ(readAll(home() + r->fileName).size(), 2u * 20);
    EXPECT_EQ(ApplyHistoryFilter(1, "still no operator"), 70);
    EXPECT_EQ(ApplyHistoryFilter(9, nullptr), 63);
    EXPECT_EQ(ApplyHistoryFilter(1, ""), 0);
    EXPECT_NE(log().find("HIST: rec 1 (0x1) (DEQM)/#0[VALUE] -> remove any applied filters"), std::string::npos);
}

// Where the configuration comes from: in code nothing is read (38); a
// module without a file of its own takes the common one unless common
// files are ignored (42).
TEST_F(HistoryDisk, ConfigurationInCodeAndIgnoredCommonFiles)
{
    writeText("history.csv", std::string(kCsvHeader) + "1,DEQM,VALUE,#0,1,FLOAT,1000,1000,,10,1,\n");
    server::SetConfigurationCoded(1);
    EXPECT_EQ(LoadHistoryInformation("history.csv", "DEXP", "DEQM"), 38);
    server::SetConfigurationCoded(0);
    EXPECT_EQ(nHistoryRecords.load(), 0);
    server::SetIgnoreCommonFiles(1);
    EXPECT_EQ(LoadHistoryInformation("history.csv", "DEXP", "DEQM"), 42);
    EXPECT_EQ(nHistoryRecords.load(), 0);
    mkdir(path("DEQM").c_str(), 0755);
    writeText("DEQM/history.csv", std::string(kCsvHeader) + "2,DEQM,VALUE,#0,1,FLOAT,1000,1000,,10,1,\n");
    EXPECT_EQ(LoadHistoryInformation("history.csv", "DEXP", "DEQM"), 0);
    server::SetIgnoreCommonFiles(0);
    ASSERT_EQ(nHistoryRecords.load(), 1);
    EXPECT_EQ(hstRecord(0)->recordIndex, 2);
}

// History rows of fec.xml lower the cycle's deadband and maximum polling
// rate to the fastest record, as history.csv rows do.
TEST_F(HistoryDisk, FecXmlHistoryLowersTheDeadband)
{
    writeText("fec.xml", "<FEC><NAME>DISKFEC</NAME><EQM><NAME>DEQM</NAME><SERVER>DEXP</SERVER>\n"
                         "<PROPERTY><NAME>VALUE</NAME><DTYPE_OUT>float</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT>\n"
                         "<HISTORY><INDEX>7</INDEX><DEVICE_NAME>#0</DEVICE_NAME><POLL_RATE>100</POLL_RATE>"
                         "<ARCHIVE_RATE>1000</ARCHIVE_RATE><DEPTH_SHORT>10</DEPTH_SHORT><DEPTH_LONG>1</DEPTH_LONG>"
                         "<FILTER>no operator</FILTER></HISTORY></PROPERTY></EQM></FEC>\n");
    static XMLList* list = nullptr;
    list = XMLListCreate();
    ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 0);
    hooks::usesXmlConfiguration.install([] { return 1; });
    hooks::fecInfoList.install([]() -> void* { return list; });
    char savedName[sizeof gFecName];
    std::memcpy(savedName, gFecName, sizeof gFecName);
    std::strcpy(gFecName, "DISKFEC");
    const int16_t maxPolling = MaxPollingRate.load();
    const int deadband = gSystemCycleDeadband.load();
    MaxPollingRate.store(1000);
    gSystemCycleDeadband.store(500);
    const int code = LoadHistoryInformation("history.csv", "DEXP", "DEQM");
    const int16_t polling = MaxPollingRate.load();
    const int band = gSystemCycleDeadband.load();
    MaxPollingRate.store(maxPolling);
    gSystemCycleDeadband.store(deadband);
    std::memcpy(gFecName, savedName, sizeof gFecName);
    hooks::usesXmlConfiguration.install(nullptr);
    hooks::fecInfoList.install(nullptr);
    freeFecListMemory(list);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(nHistoryRecords.load(), 1);
    EXPECT_EQ(hstRecord(0)->pollingRate, 100);
    EXPECT_EQ(polling, 100);
    EXPECT_EQ(band, 100);
    EXPECT_NE(log().find("HIST: could not apply filter no operator to record 7"), std::string::npos);
}

// A record polled and archived every second, four samples deep, whose
// archive decision is the case under test (heartbeat 0.9 s).
HistorySpecStruct comparedEverySecond()
{
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 4;
    spec.depthLong = 1;
    spec.heartbeat = 900;
    return spec;
}

// The archive decision for samples compared as bytes: a value record's
// change writes the sample before it too (2), a pool body (1) counts only
// over its used bytes.
TEST_F(HistoryDisk, ByteComparedSamplesAndPoolBodies)
{
    ASSERT_GE(server::RegisterProperty("DEQM", "NAME", 1, FMT_NAME16, 1, "name"), 0);
    HistorySpecStruct spec = comparedEverySecond();
    ASSERT_EQ(AppendHistoryInformation("DEQM", "NAME", "#0", 1, FMT_NAME16, 51, &spec), 0);
    ASSERT_EQ(AppendHistoryInformation("DEQM", "TEXT", "#0", 2, FMT_STRING, 52, &spec), 0);
    for (int slot : {0, 1}) {
        HstTblEntry* r = hstRecord(slot);
        r->currentSlot = 1;
        r->timeStamps[1] = gNow;
        r->lastArchivedTime = gNow - 5;
    }
    char* names = static_cast<char*>(hstRecord(0)->samples);
    std::strcpy(names + 16, "abc");               // slot 1
    std::strcpy(names + 16 * 4, "abc");           // the last archived
    EXPECT_EQ(needToArchiveRecord(0), 0);
    names[16 + 2] = 'd';
    EXPECT_EQ(needToArchiveRecord(0), 2);
    auto* pool = static_cast<HstPoolEntry*>(hstRecord(1)->samples);
    HstPoolEntry& now = pool[1];
    HstPoolEntry& last = pool[4];
    std::memset(now.buffer, 'x', static_cast<size_t>(now.capacity));
    std::memset(last.buffer, 'y', static_cast<size_t>(last.capacity));
    std::memcpy(now.buffer, "same body", 9);
    std::memcpy(last.buffer, "same body", 9);
    now.used = last.used = 9;
    EXPECT_EQ(needToArchiveRecord(1), 0);   // what lies past the body does not count
    now.used = 8;
    EXPECT_EQ(needToArchiveRecord(1), 1);
    now.used = 9;
    now.buffer[3] = '_';
    EXPECT_EQ(needToArchiveRecord(1), 1);
}

// Read and archived once a second, 20 samples in the ring, every sample
// archived.
HistorySpecStruct everySecond(int depthLong)
{
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 20;
    spec.depthLong = depthLong;
    spec.heartbeat = 0;
    return spec;
}

// A small file system of its own over a directory: a tmpfs of 64 KiB.
struct SmallDisk {
    std::string where;
    bool mounted = false;
    std::string why;
    explicit SmallDisk(const std::string& dir) : where(dir)
    {
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted) why = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted) umount2(where.c_str(), MNT_DETACH);
    }
    // Takes every free block.
    void fill()
    {
        const int fd = open((where + "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    void release() { unlink((where + "filler").c_str()); }
};

// A disk that fills up while records are written: a write cut short is
// taken back to the last whole record (the pool file's too), the alarm
// holds while the disk is full, and after space returns every record
// written reads back in its place, also after a restart that checks the
// day file.
TEST_F(HistoryDisk, AFullDiskLosesNoWrittenRecord)
{
    struct Case {
        const char* what;
        const char* property;
        int length;
        int format;
        bool standard;
    } cases[] = {
        {"plain", "VALUE", 1, FMT_FLOAT, false},
        {"plain, standard", "VALUE", 1, FMT_FLOAT, true},
        {"texts", "TEXT", 2, FMT_STRING, false},
        {"texts, standard", "TEXT", 2, FMT_STRING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        SmallDisk disk(home());
        if (!disk.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why << ")";
        // The standard files grow as they are written, as on a disk whose
        // pre-allocated files are sparse.
        stdFileSetProbe.store(1);
        SetUseStandardHistoryFiles(c.standard ? 1 : 0);
        SetHistoryLateAddtionWindow(-1);
        const double base = kMarch31 + 43200;
        gNow = base;
        // A day: few standard files on the small disk.
        const HistorySpecStruct spec = everySecond(1 << 16);
        ASSERT_EQ(AppendHistoryInformation("DEQM", c.property, "#0", c.length, c.format, 50, &spec), 0);
        HstTblEntry* r = hstRecord(0);
        ASSERT_EQ(r->useStdFiles, c.standard ? 1 : 0);
        // Sample n is read at base + n; the samples of good writes.
        std::vector<int> good;
        int n = 0;
        for (int i = 0; i < 3; ++i) {
            pass(++n);
            ASSERT_EQ(r->fileError, 0);
            good.push_back(n);
        }
        disk.fill();
        int failures = 0;
        for (int i = 0; i < 5000 && failures < 3; ++i) {
            pass(++n);
            if (r->fileError == 0) {
                good.push_back(n);
            } else {
                ASSERT_EQ(r->fileError, 44);
                ++failures;
            }
        }
        ASSERT_EQ(failures, 3);
        EXPECT_EQ(hasHstFileAlarm(), 1);
        disk.release();
        for (int i = 0; i < 3; ++i) {
            pass(++n);
            ASSERT_EQ(r->fileError, 0);
            good.push_back(n);
        }
        EXPECT_EQ(hasHstFileAlarm(), 0);
        const std::string day = r->fileName;
        // A restart: the table is made anew and its day file checked.
        freeHstMemory();
        ASSERT_EQ(AppendHistoryInformation("DEQM", c.property, "#0", c.length, c.format, 50, &spec), 0);
        EXPECT_NE(access((home() + day + ".defunct").c_str(), F_OK), 0);
        ASSERT_EQ(access((home() + day).c_str(), F_OK), 0);
        gNow += 3600;
        if (c.format == FMT_FLOAT) {
            // Every record in the file holds the sample of its time.
            std::vector<double> pairs(2 * 1000, -1);
            HistCall all(c.property, FMT_DBLTIME, 1000);
            ASSERT_EQ(all.ask(base + 0.5, base + n + 0.5, pairs.data()), 0);
            ASSERT_GE(all.c.returnedSize, static_cast<int>(good.size()));
            for (int k = 0; k < all.c.returnedSize; ++k)
                ASSERT_EQ(pairs[2 * k], pairs[2 * k + 1] - base) << "record " << k;
        }
        for (int sample : good) {
            SCOPED_TRACE(sample);
            std::vector<char> out(128, '#');
            if (c.format == FMT_FLOAT) {
                HistCall snap(c.property, FMT_FLOAT, 1);
                ASSERT_EQ(snap.ask(base + sample, base + sample, out.data()), 0);
                float v;
                std::memcpy(&v, out.data(), 4);
                EXPECT_EQ(v, sample);
            } else {
                HistCall snap(c.property, FMT_STRING, 100);
                ASSERT_EQ(snap.ask(base + sample, base + sample, out.data()), 0);
                const std::string texts = "v" + std::to_string(sample) + std::string("\0fixed\0", 7);
                EXPECT_EQ(std::string(out.data(), texts.size()), texts);
            }
        }
    }
}

// A .HIST call with WRITE access saves the ring of a record on the
// standard set: its file in the static repository is made with a header
// and reads back when the home has none.
TEST_F(HistoryDisk, RingSaveOfAStandardRecordWritesItsSavedFile)
{
    stdFileSetProbe.store(1);
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    const double base = kMarch31 + 43200;
    gNow = base;
    const HistorySpecStruct spec = everySecond(1);
    ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 50, &spec), 0);
    HstTblEntry* r = hstRecord(0);
    ASSERT_EQ(r->useStdFiles, 1);
    for (int i = 1; i <= 6; ++i) pass(i);
    HistCall save("VALUE", FMT_FLOAT, 10);
    save.c.c.access = ACC_READ | ACC_WRITE;
    std::vector<float> out(10);
    ASSERT_EQ(save.ask(base + 1.5, base + 5.5, out.data()), 0);
    EXPECT_EQ(r->fileError, 0);
    EXPECT_EQ(r->hasSavedFiles, 1);
    const std::string saved = readAll(home() + "SAVED/" + r->fileName);
    ASSERT_EQ(saved.size(), 16u + 4 * 20);
    HstFileHeader h{};
    std::memcpy(&h, saved.data(), 16);
    EXPECT_EQ(h.position, 4u * 20);
    EXPECT_EQ(h.recordSize, 20);
    // Only the saved file answers now.
    ASSERT_EQ(unlink((home() + r->fileName).c_str()), 0);
    std::memset(r->timeStamps, 0, sizeof(double) * static_cast<size_t>(r->depthShort));
    gNow += 3600;
    for (int sample = 2; sample <= 5; ++sample) {
        HistCall snap("VALUE", FMT_FLOAT, 1);
        float v = 0;
        ASSERT_EQ(snap.ask(base + sample, base + sample, &v), 0);
        EXPECT_EQ(v, sample);
    }
    // A save that cannot write answers with the error and leaves the
    // record's own file error alone.
    ASSERT_EQ(unlink((home() + "SAVED/" + r->fileName).c_str()), 0);
    ASSERT_EQ(mkdir((home() + "SAVED/" + r->fileName).c_str(), 0755), 0);
    for (int i = 7; i <= 8; ++i) pass(i);
    HistCall failing("VALUE", FMT_FLOAT, 10);
    failing.c.c.access = ACC_READ | ACC_WRITE;
    EXPECT_EQ(failing.ask(gNow - 1.5, gNow - 0.5, out.data()), 21);
    EXPECT_EQ(r->fileError, 0);
}

// IMAGE frames over a range in plain numbers (the INT32 at byte 136 of
// the header, the frame number here): from the ring and from the files.
TEST_F(HistoryDisk, ImageFramesReadAsNumbersOverARange)
{
    const double base = kMarch31 + 43200;
    gNow = base;
    const HistorySpecStruct spec = everySecond(1);
    ASSERT_EQ(AppendHistoryInformation("DEQM", "FRAME", "#0", 64, FMT_IMAGE, 50, &spec), 0);
    HstTblEntry* r = hstRecord(0);
    for (int i = 1; i <= 6; ++i) pass(i);
    ASSERT_EQ(r->fileError, 0);
    for (const char* from : {"ring", "files"}) {
        SCOPED_TRACE(from);
        if (std::strcmp(from, "files") == 0) {
            std::memset(r->timeStamps, 0, sizeof(double) * static_cast<size_t>(r->depthShort));
            gNow += 3600;
        } else {
            gNow += 2;   // a read stops a second before now
        }
        HistCall frames("FRAME", FMT_INT32, 10);
        std::vector<int32_t> v(10, -1);
        ASSERT_EQ(frames.ask(base + 0.5, base + 6.5, v.data()), 0);
        ASSERT_EQ(frames.c.returnedSize, 6);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k], k + 1);
        // HISTORY output carrying INT32: time, stamps, number.
        HistCall carried("FRAME", FMT_HISTORY, 10 * 20);
        std::strcpy(carried.c.c.tagOut, "INT32");
        std::vector<char> h(10 * 20);
        ASSERT_EQ(carried.ask(base + 0.5, base + 6.5, h.data()), 0);
        ASSERT_EQ(carried.c.returnedSize, 6 * 20);
        double t;
        int32_t number;
        std::memcpy(&t, h.data() + 5 * 20, 8);
        std::memcpy(&number, h.data() + 5 * 20 + 16, 4);
        EXPECT_EQ(t, base + 6);
        EXPECT_EQ(number, 6);
    }
}

// Making a record's standard files echoes its lines to the debug output;
// a summary with nothing to summarise holds no file alarm.
TEST_F(HistoryDisk, StandardFileLinesAndTheFileAlarm)
{
    stdFileSetProbe.store(1);
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    FILE* debug = std::tmpfile();
    ASSERT_NE(debug, nullptr);
    kosp::detail::setDebugFile(debug);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 2000;
    spec.depthShort = 20;
    ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 50, &spec), 0);
    kosp::detail::setDebugFile(nullptr);
    std::rewind(debug);
    std::string echoed;
    char line[512];
    while (std::fgets(line, sizeof line, debug) != nullptr) echoed += line;
    std::fclose(debug);
    EXPECT_NE(echoed.find("HIST: check standard files for rec 50 (0x32) -> (DEQM)/#0[VALUE]"), std::string::npos);
    EXPECT_EQ(sendToDbg.load(), 0);
    HstTblEntry* r = hstRecord(0);
    ASSERT_EQ(r->isSummary, 1);
    r->fileError = 11;
    EXPECT_EQ(hasHstFileAlarm(), 0);
    r->fileError = 44;
    EXPECT_EQ(hasHstFileAlarm(), 1);
}

// The archive decision case by case on a value record and on pair
// records, whose every pair is compared by its first member.
TEST_F(HistoryDisk, ArchiveDecisionCaseByCase)
{
    ASSERT_GE(server::RegisterProperty("DEQM", "PAIRS", 4, FMT_INTINT, 1, "pairs"), 0);
    ASSERT_GE(server::RegisterProperty("DEQM", "DPAIRS", 3, FMT_DBLDBL, 1, "pairs"), 0);
    HistorySpecStruct spec = comparedEverySecond();
    spec.toleranceAbs = 0.5f;
    ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 51, &spec), 0);
    ASSERT_EQ(AppendHistoryInformation("DEQM", "PAIRS", "#0", 4, FMT_INTINT, 52, &spec), 0);
    ASSERT_EQ(AppendHistoryInformation("DEQM", "DPAIRS", "#0", 3, FMT_DBLDBL, 53, &spec), 0);
    // The newest sample (slot 1) five seconds after the last archived one,
    // both zero.
    auto fresh = [](HstTblEntry* r) {
        r->archiveRate = 1000;
        r->heartbeat = 900;
        r->depthLongMonths = 1;
        r->depthLongDays = 0;
        r->currentSlot = 1;
        r->timeStamps[1] = gNow;
        r->lastArchivedTime = gNow - 5;
        auto* s = static_cast<char*>(r->samples);
        std::memset(s, 0, static_cast<size_t>(r->recordSize) * static_cast<size_t>(r->depthShort + 1));
        return s + r->recordSize;
    };
    struct Case {
        const char* what;
        std::function<void(HstTblEntry*, char*)> change;
        int expected;
    } value[] = {
        {"unchanged", [](HstTblEntry*, char*) {}, 0},
        {"within the tolerance", [](HstTblEntry*, char* v) { const float x = 0.4f; std::memcpy(v, &x, 4); }, 0},
        {"beyond the tolerance", [](HstTblEntry*, char* v) { const float x = 0.6f; std::memcpy(v, &x, 4); }, 2},
        {"heartbeat reached", [](HstTblEntry* r, char*) { r->heartbeat = 3; }, 1},
        {"heartbeat 0", [](HstTblEntry* r, char*) { r->heartbeat = 0; }, 1},
        {"archive rate not reached", [](HstTblEntry* r, char* v) {
             r->archiveRate = 10000;
             const float x = 9;
             std::memcpy(v, &x, 4);
         }, 0},
        {"negative archive rate", [](HstTblEntry* r, char*) { r->archiveRate = -1; r->heartbeat = 0; }, 0},
        {"negative heartbeat", [](HstTblEntry* r, char*) { r->heartbeat = -1; }, 0},
        {"no long-term depth", [](HstTblEntry* r, char*) { r->depthLongMonths = 0; r->heartbeat = 0; }, 0},
        {"a day of depth", [](HstTblEntry* r, char*) { r->depthLongMonths = 0; r->depthLongDays = 1; r->heartbeat = 0; }, 1},
        {"not newer than the last archived", [](HstTblEntry* r, char*) { r->lastArchivedTime = gNow; r->heartbeat = 0; }, 0},
    };
    for (const Case& c : value) {
        SCOPED_TRACE(c.what);
        HstTblEntry* r = hstRecord(0);
        c.change(r, fresh(r));
        EXPECT_EQ(needToArchiveRecord(0), c.expected);
    }
    // INTINT: 4 pairs of int32; DBLDBL: 3 pairs of double.
    struct Pair {
        const char* what;
        int slot;
        int offset;   // of the byte changed in the newest sample
        int expected;
    } pairs[] = {
        {"INTINT, first member of the last pair", 1, 3 * 8, 2},
        {"INTINT, second member of the last pair", 1, 3 * 8 + 4, 0},
        {"INTINT, first member of the first pair", 1, 0, 2},
        {"DBLDBL, first member of the last pair", 2, 2 * 16 + 7, 2},
        {"DBLDBL, second member of the last pair", 2, 2 * 16 + 8 + 7, 0},
    };
    for (const Pair& c : pairs) {
        SCOPED_TRACE(c.what);
        HstTblEntry* r = hstRecord(c.slot);
        char* newest = fresh(r);
        newest[c.offset] = 0x40;
        EXPECT_EQ(needToArchiveRecord(c.slot), c.expected);
    }
}

// On a normal start the modules' histories are set up after the system
// initialisation: existing standard files of another size are resized
// until the system runs, and kept as they are afterwards.
TEST_F(HistoryDisk, StandardFilesAreResizedOnlyWhileTheServerStarts)
{
    gNow = 1709380800;   // 2024-03-02 12:00 UTC
    SetUseStandardHistoryFiles(1);
    SetHistoryLateAddtionWindow(-1);
    SetStandardSpillOverSize(0);
    const int initialized = ServerInitialized.load();
    ServerInitialized.store(1);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 60000;   // 1440 records of 20 bytes a day
    spec.depthShort = 4;
    spec.depthLong = 1 << 16;
    for (int running : {0, 1}) {
        SCOPED_TRACE(running);
        history::detail::resetHistory();
        SetHistoryFilesRepository(home().c_str());
        SetUseStandardHistoryFiles(1);
        SetHistoryLateAddtionWindow(-1);
        SetStandardSpillOverSize(0);
        static int isRunning;
        isRunning = running;
        hooks::systemRunning.install([] { return isRunning; });
        const HstFileHeader sound{0, 0, 20, 0};
        std::ofstream(home() + "ts240302.32", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(&sound), 16);
        ASSERT_EQ(AppendHistoryInformation("DEQM", "VALUE", "#0", 1, FMT_FLOAT, 50, &spec), 0);
        struct stat st{};
        ASSERT_EQ(stat((home() + "ts240302.32").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, running ? 16 : 16 + 1440 * 20);
    }
    hooks::systemRunning.install(nullptr);
    ServerInitialized.store(initialized);
}

} // namespace
