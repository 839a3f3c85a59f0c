// The stock queries that show a server's local history, asked of a server
// of the test process over loopback: the depths in the property records,
// the record names of HISTORIES and the range reads of a record whose
// samples lie in a data pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history_support.h"
#include "kosp/net/query_records.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/stock/stock_handlers.h"
#include "../../server/demo_support.h"
#include "../../server/request_support.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::Call;

namespace {

constexpr char kLongName[] = "ABCDEFGHIJKLMNOPQR";   // 18 characters

int quietEqm(const char*, const char* property, DTYPE*, DTYPE*, short, void*)
{
    // The notes are never read: their samples are the test's own.
    return std::strcmp(property, "NOTES") == 0 ? 36 : 0;
}

std::string textAt(const std::vector<char>& d, size_t offset, size_t size)
{
    if (d.size() < offset + size) return "<short>";
    return std::string(d.data() + offset, strnlen(d.data() + offset, size));
}

template <typename T>
T valueAt(const std::vector<char>& d, size_t offset)
{
    T v{};
    if (d.size() >= offset + sizeof v) std::memcpy(&v, d.data() + offset, sizeof v);
    return v;
}

class HistoryStockQueries : public test::HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        writeText("history.csv",
                  "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,HEARTBEAT,TOLERANCE,"
                  "SHORT_DEPTH,LONG_DEPTH\n"
                  "1,HQEQM,SENSOR,DEV0,1,FLOAT,1000,1000,0,0,77,2\n"
                  "2,HQEQM," + std::string(kLongName) + ",DEV0,1,INT32,1000,1000,0,0,10,1\n"
                  "3,HQEQM,NOTES,DEV0,1,STRING,60000,60000,0,0,2,1\n");
        offset_ = test::freePortOffset();
        stock::installStockServices();
        installHistoryServices();
        using namespace kosp::server;
        ASSERT_EQ(RegisterFecInformation("HQFEC", "", "HQCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("HQSRV", "HQEQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("HQEQM", "DEV0", 0);
        RegisterProperty("HQEQM", "SENSOR", 1, FMT_FLOAT, ACC_READ, "with a history");
        RegisterProperty("HQEQM", "PLAIN", 1, FMT_FLOAT, ACC_READ, "without one");
        RegisterProperty("HQEQM", kLongName, 1, FMT_INT32, ACC_READ, "a long name");
        RegisterProperty("HQEQM", "NOTES", 1, FMT_STRING, ACC_READ, "texts");
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        while (nHistoryRecords.load() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(nHistoryRecords.load(), 3);
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        HistoryTest::TearDown();
    }
    // The answer to one call, over TCP: one packet holds every answer here.
    test::Block ask(Call c)
    {
        c.eqm = "HQEQM";
        test::TcpClient tcp(8503 + offset_);
        tcp.send(test::requestPacket(7, {c}));
        auto blocks = test::parseResponse7(tcp.receive(test::kAnswerBoundMs));
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    const HstTblEntry* record(const char* property)
    {
        for (int i = 0; i < nHistoryRecords.load(); ++i)
            if (std::strcmp(hstRecord(i)->property, property) == 0) return hstRecord(i);
        return nullptr;
    }
    int offset_ = 0;
    bool started_ = false;
};

// A property with a local history shows its depths in every record form of
// PROPERTIES, and METAPROPERTIES lists its .HIST; one without shows 0.
TEST_F(HistoryStockQueries, PropertyRecordsCarryTheHistoryDepths)
{
    struct Form {
        const char* tag;
        size_t size;
        size_t name;    // width of the property name
        size_t depths;  // offset of historyShort, historyLong after it
    } forms[] = {
        {"PRPQSr4", sizeof(stock::PrpQueryRecord), 64, offsetof(stock::PrpQueryRecord, historyShort)},
        {"XPQS", sizeof(stock::XPropertyQueryRecord), 32, offsetof(stock::XPropertyQueryRecord, historyShort)},
        {"PQSX", sizeof(stock::PropertyQueryExRecord), 32, offsetof(stock::PropertyQueryExRecord, historyShort)},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.tag);
        auto b = ask(test::call("PROPERTIES", static_cast<int>(8 * f.size), FMT_STRUCT, "DEV0", f.tag));
        ASSERT_EQ(b.h.compCode, 0);
        int seen = 0;
        for (size_t at = 0; at + f.size <= b.data.size(); at += f.size) {
            const std::string name = textAt(b.data, at, f.name);
            const int16_t depthShort = valueAt<int16_t>(b.data, at + f.depths);
            const int16_t depthLong = valueAt<int16_t>(b.data, at + f.depths + 2);
            if (name == "SENSOR") {
                ++seen;
                EXPECT_EQ(depthShort, 77);
                EXPECT_EQ(depthLong, 2);
            } else if (name == "PLAIN") {
                ++seen;
                EXPECT_EQ(depthShort, 0);
                EXPECT_EQ(depthLong, 0);
            }
        }
        EXPECT_EQ(seen, 2);
    }
    // Asked by name, as a client asks for one property's record.
    Call one = test::call("PROPS", sizeof(stock::PrpQueryRecord), FMT_STRUCT, "DEV0", "PRPQSr4");
    one.sizeIn = 1;
    one.formatIn = FMT_NAME64;
    one.input.assign(64, 0);
    std::memcpy(one.input.data(), "sensor", 6);
    auto named = ask(one);
    ASSERT_EQ(named.h.compCode, 0);
    EXPECT_EQ(valueAt<int16_t>(named.data, offsetof(stock::PrpQueryRecord, historyShort)), 77);

    auto meta = ask(test::call("METAPROPERTIES", 32, FMT_NAME64));
    ASSERT_EQ(meta.h.compCode & 0xfff, 0);
    std::vector<std::string> names;
    for (size_t at = 0; at + 64 <= meta.data.size(); at += 64) names.push_back(textAt(meta.data, at, 64));
    EXPECT_NE(std::find(names.begin(), names.end(), "SENSOR.HIST"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "PLAIN.HIST"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "PLAIN.DESC"), names.end());
}

// HISTORIES gives a record's name in the whole width of the name format.
TEST_F(HistoryStockQueries, RecordNamesFillTheirWidth)
{
    struct Case {
        int format;
        size_t width;
        std::string name;
    } cases[] = {{FMT_NAME16, 16, "ABCDEFGHIJKLMNOP"}, {FMT_NAME32, 32, kLongName}, {FMT_NAME64, 64, kLongName}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.width);
        auto b = ask(test::call("HISTORIES", 3, k.format));
        ASSERT_EQ(b.h.compCode, 0);
        ASSERT_EQ(b.data.size(), 3 * k.width);
        EXPECT_EQ(textAt(b.data, k.width, k.width), k.name);
    }
}

// A record of texts keeps them in a data pool: read over a range from its
// day file they travel as HISTORY points only; a plain number format is
// refused with 164 "not applicable", a count of one counts.
TEST_F(HistoryStockQueries, PoolRecordOverARangeOnlyAsHistoryPoints)
{
    const HstTblEntry* notes = record("NOTES");
    ASSERT_NE(notes, nullptr);
    ASSERT_TRUE(notes->hasDataPool);
    const double now = static_cast<double>(std::time(nullptr));
    // Three texts, a minute apart, all before the two minutes of the ring.
    const char* texts[] = {"first", "second", "third"};
    std::string records, pool;
    for (int i = 0; i < 3; ++i) {
        std::string body(8, '\0');   // the element table: the text right after it
        body += texts[i];
        body += '\0';
        const double t = now - 400 + 60 * i;
        const int32_t stamp = 100 + i;
        const int64_t ref[2] = {static_cast<int64_t>(pool.size()), static_cast<int64_t>(body.size())};
        records.append(reinterpret_cast<const char*>(&t), 8);
        records.append(reinterpret_cast<const char*>(&stamp), 4);
        records.append(reinterpret_cast<const char*>(&stamp), 4);
        records.append(reinterpret_cast<const char*>(ref), 16);
        pool += body;
    }
    const std::string name = notes->fileName;
    ASSERT_EQ(name.substr(0, 2), "ta");
    std::ofstream(home() + name, std::ios::binary) << records;
    std::ofstream(home() + "td" + name.substr(2), std::ios::binary) << pool;

    auto range = [&](int size, int format, const char* tag = "") {
        Call c = test::call("NOTES.HIST", size, format, "DEV0", tag);
        const double span[2] = {now - 500, now - 200};
        c.sizeIn = 2;
        c.formatIn = FMT_DOUBLE;
        c.input.assign(reinterpret_cast<const char*>(span), reinterpret_cast<const char*>(span) + 16);
        return ask(c);
    };
    EXPECT_EQ(range(10, FMT_DOUBLE).h.compCode & 0xfff, 164);
    EXPECT_EQ(range(10, FMT_NAME16).h.compCode & 0xfff, 164);
    // A count of one counts the samples.
    auto counted = range(1, FMT_DOUBLE);
    ASSERT_EQ(counted.h.compCode, 0);
    EXPECT_EQ(valueAt<double>(counted.data, 0), 3);
    // As stored: time, stamps and each text.
    auto stored = range(200, FMT_HISTORY, "STRING");
    ASSERT_EQ(stored.h.compCode, 0);
    ASSERT_EQ(stored.data.size(), 3 * 16u + 6 + 7 + 6);
    EXPECT_EQ(valueAt<double>(stored.data, 0), now - 400);
    EXPECT_EQ(textAt(stored.data, 16, 6), "first");
    EXPECT_EQ(textAt(stored.data, 16 + 6 + 16, 7), "second");
    // Into another carried format: the element's text converted.
    auto named = range(3 * 32, FMT_HISTORY, "NAME16");
    ASSERT_EQ(named.h.compCode, 0);
    ASSERT_EQ(named.data.size(), 3 * 32u);
    EXPECT_EQ(valueAt<double>(named.data, 32), now - 340);
    EXPECT_EQ(textAt(named.data, 32 + 16, 16), "second");
    EXPECT_EQ(textAt(named.data, 64 + 16, 16), "third");
}

} // namespace
