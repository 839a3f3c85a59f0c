// The local history of the demo server process, read and managed by
// clients over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/services/history/history_recording.h"
#include "kosp/services/history/history_table.h"
#include "../../server/demo_support.h"
#include "../../server/request_support.h"

using namespace kosp;
using kosp::test::call;
using kosp::test::Call;

namespace {

class HistoryDemo : public test::SiteDemoServerTest {
protected:
    void prepareHome() override
    {
        std::ofstream(path("history.csv"))
            << "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,HEARTBEAT,TOLERANCE,"
               "SHORT_DEPTH,LONG_DEPTH\n"
               "1,DEMEQM,SETPOINT,DEV0,1,DOUBLE,1000,1000,0,0,600,1\n"
               "2,DEMEQM,TEMPERATURE,DEV0,1,FLOAT,200,1000,900,0,600,0\n"
               "3,DEMEQM,COUNTER,DEV1,1,INT32,200,200,900,0,600,0\n";
    }
    test::Block ask(const Call& call)
    {
        auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {call}), 1);
        if (answer.empty()) return {};
        auto blocks = test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    static Call withDoubles(Call c, std::vector<double> v)
    {
        c.sizeIn = static_cast<int>(v.size());
        c.formatIn = FMT_DOUBLE;
        c.input.resize(v.size() * 8);
        std::memcpy(c.input.data(), v.data(), c.input.size());
        return c;
    }
    static Call withText(Call c, const std::string& text, int format = FMT_CHAR)
    {
        c.formatIn = format;
        c.sizeIn = format == FMT_CHAR ? static_cast<int>(text.size()) : 1;
        c.input.assign(format == FMT_CHAR ? text.size() : 64, 0);
        std::memcpy(c.input.data(), text.data(), text.size());
        return c;
    }
    // The samples of SETPOINT in the last hour, once there are at least n.
    double waitForSamples(int n)
    {
        double count = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        while (std::chrono::steady_clock::now() < until) {
            const double now = static_cast<double>(std::time(nullptr));
            auto b = ask(withDoubles(call("SETPOINT.HIST", 1, FMT_DOUBLE), {now - 3600, now + 10}));
            if (b.h.compCode == 0 && b.data.size() >= 8) std::memcpy(&count, b.data.data(), 8);
            if (count >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return count;
    }
};

TEST_F(HistoryDemo, ReadsOfTheRecordedSetPoint)
{
    Call write = withDoubles(call("SETPOINT", 1, FMT_DOUBLE), {2.5});
    write.access = ACC_READ | ACC_WRITE;
    ASSERT_EQ(ask(write).h.compCode, 0);
    ASSERT_GE(waitForSamples(3), 3);
    // The last samples as (value, time) pairs; the ring serves them. Samples
    // taken before the write may be all there is yet: the newest is awaited.
    test::Block pairs;
    double last[2] = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    do {
        pairs = ask(call("SETPOINT.HIST", 10, FMT_DBLDBL));
        ASSERT_EQ(pairs.h.compCode & ~0x2000, 0);   // fewer than asked
        ASSERT_GE(pairs.data.size(), 16u);
        std::memcpy(last, pairs.data.data() + pairs.data.size() - 16, 16);
        if (last[0] != 2.5) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (last[0] != 2.5 && std::chrono::steady_clock::now() < until);

    EXPECT_EQ(last[0], 2.5);
    EXPECT_NEAR(last[1], static_cast<double>(std::time(nullptr)), 60);
    // Over the files: the same values with the day file in between.
    const double now = static_cast<double>(std::time(nullptr));
    auto hist = ask(withDoubles(call("SETPOINT.HIST", 2 * 24, FMT_HISTORY, "DEV0", "DOUBLE"), {now - 3600, now}));
    ASSERT_EQ(hist.h.compCode, 0);
    ASSERT_EQ(hist.data.size() % 24, 0u);
    // History is read by single calls only.
    Call timer = call("SETPOINT.HIST", 10, FMT_DBLDBL);
    timer.mode = XF_TIMER;
    EXPECT_EQ(ask(timer).h.compCode & 0xfff, 72);
    // Archive suffixes redirect to the central history server.
    EXPECT_EQ(ask(call("SETPOINT.ARCH", 10, FMT_DBLDBL)).h.compCode & 0xfff, 121);
    // A snapshot needs a real time.
    EXPECT_EQ(ask(withDoubles(call("SETPOINT.HIST", 1, FMT_DOUBLE), {0.5, 0.5})).h.compCode & 0xfff, 20);
    // One point of a record without long-term files: the value travels
    // with the code.
    auto counter = ask(call("COUNTER.HIST", 1, FMT_INT32, "DEV1"));
    EXPECT_EQ(counter.h.compCode & 0xffff, 118 | 0x4000);
    ASSERT_GE(counter.data.size(), 4u);   // the value, then the status text
    int32_t value = 0;
    std::memcpy(&value, counter.data.data(), 4);
    EXPECT_GT(value, 0);
}

TEST_F(HistoryDemo, RingStatisticsAndSummaries)
{
    // Enough readings of TEMPERATURE for a summary of one second.
    ASSERT_GE(waitForSamples(2), 2);
    auto s = ask(call("TEMPERATURE.RBSUMMARY", 48, FMT_STRUCT, "DEV0", "DSUMMARY"));
    ASSERT_EQ(s.h.compCode, 0);
    ASSERT_EQ(s.data.size(), 48u);
    double v[4];
    std::memcpy(v, s.data.data(), 32);
    EXPECT_GE(v[2], v[3]);
    EXPECT_GE(v[0], 18);
    EXPECT_LE(v[0], 22);
    auto d = ask(call("TEMPERATURE.RBSUMMARY", 10, FMT_DOUBLE));
    ASSERT_EQ(d.h.compCode, 0);
    EXPECT_EQ(d.data.size(), 32u);
    EXPECT_EQ(ask(call("TEMPERATURE.RBSUMMARY", 48, FMT_STRUCT, "DEV0", "OTHER")).h.compCode & 0xfff, 62);
    // The archived summaries: their maxima from the long-term files.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    test::Block maxima;
    while (std::chrono::steady_clock::now() < until) {
        const double now = static_cast<double>(std::time(nullptr));
        maxima = ask(withDoubles(call("TEMPERATURE.RBMAX.HIST", 10, FMT_DBLDBL), {now - 3600, now + 10}));
        if (maxima.h.compCode == 0 && maxima.data.size() >= 16) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(maxima.data.size(), 16u);
    double m[2];
    std::memcpy(m, maxima.data.data(), 16);
    EXPECT_GE(m[0], 18);
    EXPECT_LE(m[0], 22);
}

TEST_F(HistoryDemo, RecordsListedAddedAndFiltered)
{
    auto n = ask(call("NHISTORIES", 1, FMT_INT32));
    ASSERT_EQ(n.h.compCode, 0);
    int32_t count = 0;
    std::memcpy(&count, n.data.data(), 4);
    EXPECT_EQ(count, 3);
    auto names = ask(call("HISTORIES", 10, FMT_NAME64));
    ASSERT_EQ(names.h.compCode, 0);
    ASSERT_EQ(names.data.size(), 3u * 64);
    EXPECT_STREQ(names.data.data(), "SETPOINT");
    // By name with the default settings; by a record with its own.
    Call byName = withText(call("ADDHISTORY", 0, FMT_NULL), "DEVNAME");
    byName.access = ACC_WRITE;
    EXPECT_EQ(ask(byName).h.compCode, 0);
    // Again: the record is there, its parameters are set anew.
    EXPECT_EQ(ask(byName).h.compCode & 0xfff, 135);
    history::HRSStruct h{};
    std::strcpy(h.property, "WAVEFORM");
    std::strcpy(h.device, "DEV2");
    h.dataSize = 16;
    h.dataFormat = FMT_FLOAT;
    h.pollingRate = 1000;
    h.archiveRate = 1000;
    h.depthShort = 60;
    h.depthLong = 1;
    h.heartbeat = 900;
    Call byRecord = call("ADDHISTORY", 0, FMT_NULL);
    byRecord.access = ACC_WRITE;
    byRecord.formatIn = FMT_STRUCT;
    byRecord.tagIn = "HRSr4";
    byRecord.sizeIn = 164;
    byRecord.input.assign(reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + 164);
    EXPECT_EQ(ask(byRecord).h.compCode, 0);
    Call two = byRecord;
    two.sizeIn = 328;
    two.input.insert(two.input.end(), two.input.begin(), two.input.end());
    EXPECT_EQ(ask(two).h.compCode & 0xfff, 23);
    // A remote record may not make a ring beyond the property's size or
    // the bound, nor carry a device name with control characters.
    h.dataSize = 1 << 20;
    std::memcpy(byRecord.input.data(), &h, 164);
    EXPECT_EQ(ask(byRecord).h.compCode & 0xfff, 14);
    h.dataSize = 16;
    h.depthShort = 0x7fffffff;
    std::memcpy(byRecord.input.data(), &h, 164);
    EXPECT_EQ(ask(byRecord).h.compCode & 0xfff, 14);
    h.depthShort = 60;
    std::strcpy(h.device, "DEV\"2");
    std::memcpy(byRecord.input.data(), &h, 164);
    EXPECT_EQ(ask(byRecord).h.compCode & 0xfff, 103);
    std::memcpy(&count, ask(call("NHISTORIES", 1, FMT_INT32)).data.data(), 4);
    EXPECT_EQ(count, 5);
    auto records = ask(call("HISTORIES", 164 * 10, FMT_STRUCT, "DEV0", "HRSr4"));
    ASSERT_EQ(records.h.compCode, 0);
    ASSERT_EQ(records.data.size(), 5u * 164);
    history::HRSStruct back;
    std::memcpy(&back, records.data.data() + 4 * 164, 164);
    EXPECT_STREQ(back.property, "WAVEFORM");
    EXPECT_EQ(back.dataSize, 16);
    EXPECT_EQ(back.depthShort, 60);
    // Filters: none attached.
    auto filters = ask(call("HSTFILTERS", 260 * 16, FMT_STRUCT, "DEV0", "Filt"));
    ASSERT_EQ(filters.h.compCode, 0);
    ASSERT_EQ(filters.data.size(), 5u * 260);
    EXPECT_STREQ(filters.data.data() + 4, "NONE");
}

TEST_F(HistoryDemo, Annotations)
{
    const std::string when = std::to_string(std::time(nullptr) - 100);
    Call note = withText(call("HISTORY.CMT", 0, FMT_NULL, when.c_str()), "beam lost");
    note.access = ACC_WRITE;
    EXPECT_EQ(ask(note).h.compCode, 0);
    EXPECT_EQ(ask(note).h.compCode & 0xfff, 43);   // never overwritten
    auto text = ask(call("HISTORY.CMT", 64, FMT_CHAR, when.c_str()));
    ASSERT_EQ(text.h.compCode, 0);
    EXPECT_EQ(std::string(text.data.begin(), text.data.end()).substr(0, 9), "beam lost");
    EXPECT_EQ(ask(call("HISTORY.CMT", 64, FMT_CHAR, "0")).h.compCode & 0xfff, 35);
    auto times = ask(call("HISTORY.CMTS", 10, FMT_INT32));
    ASSERT_EQ(times.h.compCode, 0);
    ASSERT_EQ(times.data.size(), 4u);
    int32_t t = 0;
    std::memcpy(&t, times.data.data(), 4);
    EXPECT_EQ(std::to_string(t), when);
    auto texts = ask(call("HISTORY.CMTS", 256, FMT_STRING, "DEV0", "10"));
    ASSERT_EQ(texts.h.compCode, 0);
    EXPECT_EQ(std::string(texts.data.data()), when + " : beam lost");
}

// Records of a structure and of an image: the demo's SETTINGS in the
// layout its tag names, its camera's FRAME as whole images; each with a
// ring of two seconds, so that older samples come from the day files.
class HistoryDemoRecords : public HistoryDemo {
protected:
    void prepareHome() override
    {
        std::ofstream(path("history.csv"))
            << "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,HEARTBEAT,TOLERANCE,"
               "SHORT_DEPTH,LONG_DEPTH\n"
               "1,DEMEQM,SETTINGS,DEV0,1,STRUCT.DemoSettings,200,200,0,0,10,1\n"
               "2,CAMEQM,FRAME,CAM0,128,IMAGE,200,200,0,0,10,1\n";
    }
    // Asks again until the answer is good or the bound has passed.
    template <typename Good>
    test::Block askUntil(const std::function<Call()>& make, Good good)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        test::Block b;
        while (std::chrono::steady_clock::now() < until) {
            b = ask(make());
            if (good(b)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return b;
    }
    static double now() { return static_cast<double>(std::time(nullptr)); }
};

TEST_F(HistoryDemoRecords, StructuresAndImagesFromRingAndFiles)
{
    const std::vector<char> written = test::demoSettingsWire(7, 1.5f, -1.25, 2.5, 1);
    Call w;
    w.property = "SETTINGS";
    w.device = "DEV0";
    w.access = ACC_READ | ACC_WRITE;
    w.sizeOut = w.sizeIn = 28;
    w.formatOut = w.formatIn = FMT_STRUCT;
    w.tagOut = w.tagIn = "DemoSettings";
    w.input = written;
    ASSERT_EQ(ask(w).h.compCode, 0);
    const double writtenAt = now();

    // A range of the last minute as whole structures: the day file, then
    // the ring; the newest is the one written.
    auto range = askUntil(
        [&] { return withDoubles(call("SETTINGS.HIST", 28 * 20, FMT_STRUCT, "DEV0", "DemoSettings"), {now() - 60, now()}); },
        [&](const test::Block& b) {
            return b.h.compCode == 0 && b.data.size() >= 28 &&
                   std::equal(written.begin(), written.end(), b.data.end() - 28) && now() > writtenAt + 4;
        });
    ASSERT_EQ(range.h.compCode, 0);
    ASSERT_EQ(range.data.size() % 28, 0u);
    ASSERT_LE(range.data.size(), 28u * 20);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), range.data.end() - 28));
    // A snapshot older than the ring: from the day file.
    const double at = now() - 3;
    auto snap = ask(withDoubles(call("SETTINGS.HIST", 28, FMT_STRUCT, "DEV0", "DemoSettings"), {at, at}));
    ASSERT_EQ(snap.h.compCode, 0);
    ASSERT_EQ(snap.data.size(), 28u);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), snap.data.begin()));
    // A member as numbers: the first, mode.
    auto modes = ask(withDoubles(call("SETTINGS.HIST", 5, FMT_DOUBLE), {now() - 3, now()}));
    ASSERT_EQ(modes.h.compCode & ~0x2000, 0);
    ASSERT_GE(modes.data.size(), 8u);
    double mode = 0;
    std::memcpy(&mode, modes.data.data(), 8);
    EXPECT_EQ(mode, 7);
    // Only in the layout the record keeps.
    EXPECT_EQ(ask(withDoubles(call("SETTINGS.HIST", 28, FMT_STRUCT, "DEV0", "DemoRange"), {at, at})).h.compCode & 0xfff,
              62);

    // Images: the header and the frame, from the ring and from the files;
    // the count of bytes bounds the frame.
    struct Case {
        const char* what;
        double ago;
        int size;
    } cases[] = {{"ring", 0.5, 128}, {"file", 3, 128}, {"file, half the frame", 3, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double t = now() - c.ago;
        Call read = withDoubles(call("FRAME.HIST", c.size, FMT_IMAGE, "CAM0"), {t, t});
        read.eqm = "CAMEQM";
        auto frame = ask(read);
        ASSERT_EQ(frame.h.compCode, 0);
        ASSERT_EQ(frame.data.size(), 188u + c.size);
        ImageHeader h;
        std::memcpy(&h, frame.data.data(), sizeof h);
        EXPECT_GT(h.frameNumber, 0);
        EXPECT_EQ(h.appFrameSize, 128);
        EXPECT_STREQ(h.cameraPort, "demo camera");
        for (int i = 0; i < c.size; ++i)
            ASSERT_EQ(static_cast<uint8_t>(frame.data[188 + static_cast<size_t>(i)]), static_cast<uint8_t>(i + h.frameNumber));
    }
}

// The client library's synchronous call reads the history too.
TEST_F(HistoryDemo, ClientLibraryRead)
{
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.udpPort() - 9003) + "\n");
    ASSERT_GE(waitForSamples(2), 2);
    std::vector<double> pairs(20);
    DTYPE out = test::descriptor(pairs.data(), 10, FMT_DBLDBL);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "SETPOINT.HIST", &out, nullptr, ACC_READ, 2000), 0);
    EXPECT_GE(out.elementCount, 1);
    EXPECT_LE(out.elementCount, 10);
    CloseClients(1);
    test::dropNameFiles();
}

} // namespace
