// A running server's local history through disk trouble: the history home
// stops taking writes across a change of day, then takes them again.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_recording.h"
#include "kosp/services/stock/stock_handlers.h"
#include "../../server/demo_support.h"
#include "../../server/request_support.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::Call;

namespace {

// The history's clocks run this many seconds ahead of the real one.
std::atomic<double> gAhead{0};

double realNow()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}
double aheadData() { return realNow() + gAhead.load(); }
time_t aheadDay() { return static_cast<time_t>(aheadData()); }

std::atomic<int> gReadings{0};
int countingEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out != nullptr && out->data != nullptr && out->format == FMT_FLOAT) {
        const float v = static_cast<float>(++gReadings);
        std::memcpy(out->data, &v, 4);
    }
    return 0;
}

bool waitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Ways the home stops taking writes, for root as for anyone.
enum class Trouble { ReadOnlyMount, ReplacedByAFile };

class HistoryTrouble : public test::HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        // An hour before the next midnight of the history's clock.
        const time_t now = static_cast<time_t>(realNow());
        struct tm day{};
        localtime_r(&now, &day);
        day.tm_hour = 24;
        day.tm_min = day.tm_sec = 0;
        midnight_ = static_cast<double>(mktime(&day));
        gAhead = midnight_ - 3600 - realNow();
        history::detail::setHistoryClock(aheadDay);
        history::detail::setHistoryDataClock(aheadData);
        gReadings = 0;
        // VALUE once a second, every reading archived, on the standard set.
        writeText("history.csv",
                  "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,HEARTBEAT,TOLERANCE,"
                  "SHORT_DEPTH,LONG_DEPTH\n"
                  "60,DEQM,VALUE,DEV0,1,FLOAT,1000,1000,0,0,600,1 day\n");
        SetUseStandardHistoryFiles(1);
        SetStandardSpillOverSize(0);
        offset_ = test::freePortOffset();
        stock::installStockServices();
        alarms::installAlarmServer();
        installHistoryServices();
        using namespace kosp::server;
        ASSERT_EQ(RegisterFecInformation("TRBFEC", "", "TRBCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("DEXP", "DEQM", 1, countingEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("DEQM", "DEV0", 0);
        RegisterProperty("DEQM", "VALUE", 1, FMT_FLOAT, ACC_READ, "value");
        alarms::SetAlarmTerminationWindow(5);
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        mend();
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        alarms::resetAlarmServer();
        history::detail::setHistoryDataClock(nullptr);
        history::detail::setHistoryClock(nullptr);
        HistoryTest::TearDown();
    }
    // Makes the home refuse writes; false where this machine cannot.
    bool spoil(Trouble how)
    {
        const std::string h = home().substr(0, home().size() - 1);
        if (how == Trouble::ReadOnlyMount) {
            if (mount(h.c_str(), h.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
            if (mount(nullptr, h.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                umount2(h.c_str(), MNT_DETACH);
                return false;
            }
        } else {
            if (rename(h.c_str(), (h + ".away").c_str()) != 0) return false;
            std::ofstream(h) << "not a directory";
        }
        trouble_ = how;
        spoiled_ = true;
        return true;
    }
    void mend()
    {
        if (!spoiled_) return;
        const std::string h = home().substr(0, home().size() - 1);
        if (trouble_ == Trouble::ReadOnlyMount) {
            umount2(h.c_str(), MNT_DETACH);
        } else {
            unlink(h.c_str());
            rename((h + ".away").c_str(), h.c_str());
        }
        spoiled_ = false;
    }
    int alarmsOfDev0()
    {
        Call c;
        c.eqm = "DEQM";
        c.property = "NALARMS";
        c.device = "DEV0";
        c.sizeOut = 1;
        c.formatOut = FMT_INT32;
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}), 1);
        if (answer.empty()) return -1;
        auto blocks = test::parseResponse7(answer[0]);
        if (blocks.empty() || blocks[0].h.compCode != 0 || blocks[0].data.size() < 4) return -1;
        int32_t n = 0;
        std::memcpy(&n, blocks[0].data.data(), 4);
        return n;
    }
    // A field of the record, read under the table's mutex.
    template <typename F>
    auto underTable(F f)
    {
        WaitForMutex(hHistoryTableMutex, -1);
        auto v = f(hstRecord(0));
        ReleaseSystemMutex(hHistoryTableMutex);
        return v;
    }

    double midnight_ = 0;
    int offset_ = 0;
    bool started_ = false;
    bool spoiled_ = false;
    Trouble trouble_ = Trouble::ReplacedByAFile;
};

// The file error shows as the module's alarm while the home refuses
// writes; once it takes them again the failed rotation is done, the alarm
// goes, and every sample read since is in the day's file.
TEST_F(HistoryTrouble, RecordingGoesOnThroughAHomeThatRefusesWrites)
{
    for (Trouble how : {Trouble::ReadOnlyMount, Trouble::ReplacedByAFile}) {
        SCOPED_TRACE(how == Trouble::ReadOnlyMount ? "read-only mount" : "home replaced by a file");
        ASSERT_TRUE(waitFor([&] { return nHistoryRecords.load() == 1 && underTable([](HstTblEntry* r) {
                                             return r->lastArchivedTime > 0 && r->fileError == 0;
                                         }); }));
        ASSERT_EQ(hstRecord(0)->useStdFiles, 1);
        if (!spoil(how)) {
            std::printf("cannot make a read-only mount here: case skipped\n");
            continue;
        }
        // Midnight comes: the rotation into the new day's file fails.
        gAhead = gAhead.load() + (midnight_ + 1 - aheadData());
        // A write between the spoiling and the new day may raise the alarm
        // first: the failed rotation comes with the day's first reading.
        EXPECT_TRUE(waitFor([&] { return hasHstFileAlarm() == 1; }));
        EXPECT_TRUE(waitFor([&] { return alarmsOfDev0() >= 1; }));
        EXPECT_TRUE(waitFor([&] { return underTable([](HstTblEntry* r) { return r->pendingRotation[0] != 0; }); }));
        mend();
        const double mended = aheadData();
        EXPECT_TRUE(waitFor([&] { return underTable([](HstTblEntry* r) {
            return r->pendingRotation[0] == 0 && r->fileError == 0;
        }); }));
        EXPECT_TRUE(waitFor([&] { return alarmsOfDev0() == 0; }));
        // Three more readings, then every one since mending is in the file.
        const int readings = gReadings.load();
        ASSERT_TRUE(waitFor([&] { return gReadings.load() >= readings + 3; }));
        std::vector<double> ring = underTable([&](HstTblEntry* r) {
            std::vector<double> t;
            for (int i = 0; i < r->depthShort; ++i)
                if (r->timeStamps[i] >= mended) t.push_back(r->timeStamps[i]);
            return t;
        });
        const std::string name = underTable([](HstTblEntry* r) { return std::string(r->fileName); });
        const std::string bytes = test::readAll(home() + name);
        ASSERT_GE(bytes.size(), 16u);
        HstFileHeader h{};
        std::memcpy(&h, bytes.data(), 16);
        std::vector<double> archived;
        for (size_t at = 16; at + 20 <= 16 + h.position && at + 20 <= bytes.size(); at += 20) {
            double t;
            std::memcpy(&t, bytes.data() + at, 8);
            archived.push_back(t);
        }
        ASSERT_FALSE(ring.empty());
        for (double t : ring) EXPECT_NE(std::find(archived.begin(), archived.end(), t), archived.end()) << t;
        // The next case starts an hour before the following midnight.
        midnight_ += 86400;
        gAhead = gAhead.load() + (midnight_ - 3600 - aheadData());
    }
}

} // namespace
