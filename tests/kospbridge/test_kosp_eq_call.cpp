// EqCall end to end on the second protocol: the test directory's kosp
// facility TST.KOSP leads the name service to the bridge, which finds the
// demo server process through name files of a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/kosp/server/demo_support.h"
#include "kosp/client/link_listings.h"
#include "tests/kospbridge/listing_support.h"
#include "varim/transport/eq_call.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

using varim::EqAdr;
using varim::EqCall;
using varim::EqData;

namespace {

struct Servers {
    std::string home;
    kosp::test::DemoServer kosp;
    kosp::test::DemoServer down;  // stopped by the test of a lost server
    std::unique_ptr<varim::test::SlapdFixture> slapd;
};

// One set per process: the client state reads the directory's address and
// starts the kosp library only when it is built.
Servers* servers = nullptr;

class ServersCleanup : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (servers == nullptr) return;
        EqCall().disconnect();
        const std::string home = servers->home;
        delete servers;
        servers = nullptr;
        std::filesystem::remove_all(home);
    }
};

class KospEqCall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (servers != nullptr) return;
        servers = new Servers;
        ::testing::UnitTest::GetInstance()->listeners().Append(new ServersCleanup);
        char home[] = "/tmp/varim-kosp-eqcall-XXXXXX";
        ASSERT_NE(mkdtemp(home), nullptr);
        servers->home = home;
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "FEC_HOME", "FEC_LOG"}) setenv(name, home, 1);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        // The demo server records DEV0's set point once a second.
        std::ofstream(servers->home + "/history.csv")
            << "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,HEARTBEAT,TOLERANCE,"
               "SHORT_DEPTH,LONG_DEPTH\n1,DEMEQM,SETPOINT,DEV0,1,DOUBLE,1000,1000,0,0,600,1\n";
        ASSERT_TRUE(servers->kosp.start(home));
        std::filesystem::create_directory(servers->home + "/down");
        ASSERT_TRUE(servers->down.start(servers->home + "/down"));
        // The directory's facility is the kosp context of the demo servers.
        std::ofstream(servers->home + "/eqpdbase.csv")
            << "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,TST.KOSP\nCAMERA,DEMOFEC,CAMEQM,TST.KOSP\n"
               "DOWN,DOWNFEC,DEMEQM,TST.KOSP\n";
        std::ofstream(servers->home + "/fecaddr.csv")
            << "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1," << servers->kosp.udpPort() - 9003
            << "\nDOWNFEC,127.0.0.1," << servers->down.udpPort() - 9003 << "\n";
        servers->slapd = std::make_unique<varim::test::SlapdFixture>();
        setenv("ENSHOST", servers->slapd->enshost().c_str(), 1);
    }

    EqCall call;
};

TEST_F(KospEqCall, ReadsAndWritesTheDemoServer)
{
    EqData none, out;
    EqAdr counter("TST.KOSP/DEMO/DEV1/COUNTER");
    ASSERT_EQ(call.get(&counter, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_GT(out.get_int(0), 0);

    EqAdr temperature("TST.KOSP/DEMO/DEV1/TEMPERATURE");
    ASSERT_EQ(call.get(&temperature, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_FLOAT);
    EXPECT_GT(out.get_float(0), 15.0f);

    EqAdr setpoint("TST.KOSP/DEMO/DEV1/SETPOINT");
    for (const double value : {12.5, -3.25}) {
        EqData in, answer;
        in.set(value);
        ASSERT_EQ(call.set(&setpoint, &in, &answer), 0) << answer.get_string();
        ASSERT_EQ(call.get(&setpoint, &none, &out), 0) << out.get_string();
        EXPECT_EQ(out.type(), DATA_DOUBLE);
        EXPECT_EQ(out.get_double(0), value);
    }
}

// Formats the format lookup cannot size come from the property description.
TEST_F(KospEqCall, ArraysNamesAndImagesFromTheDescription)
{
    EqData none, out;
    EqAdr waveform("TST.KOSP/DEMO/DEV1/WAVEFORM");
    ASSERT_EQ(call.get(&waveform, &none, &out), 0) << out.get_string();
    ASSERT_EQ(out.type(), DATA_A_FLOAT);
    ASSERT_EQ(out.length(), 1024);
    EXPECT_FLOAT_EQ(out.get_float(256), 2.0f);  // DEV1: amplitude 2 V

    EqAdr name("TST.KOSP/DEMO/DEV1/DEVNAME");
    ASSERT_EQ(call.get(&name, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_STRING);
    EXPECT_EQ(out.get_string(), "demo device 1");

    EqAdr frame("TST.KOSP/CAMERA/CAM0/FRAME");
    ASSERT_EQ(call.get(&frame, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_IMAGE);
    EXPECT_EQ(out.length(), 16 * 8);
}

TEST_F(KospEqCall, MissingPropertyIsAConnectError)
{
    EqData none, out;
    EqAdr missing("TST.KOSP/DEMO/DEV1/NOSUCHPROP");
    EXPECT_NE(call.get(&missing, &none, &out), 0);
    EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(out.get_string().rfind("connect: ", 0), 0u) << out.get_string();
}

// Meta-properties .EGU and .FILT are read without asking the server for the
// format first: a missing property shows up at the read, not at the connect.
TEST_F(KospEqCall, MetaPropertiesNeedNoFormatLookup)
{
    EqData none, out;
    EqAdr units("TST.KOSP/DEMO/DEV1/TEMPERATURE.EGU");
    ASSERT_EQ(call.get(&units, &none, &out), 0) << out.get_string();
    ASSERT_EQ(out.type(), DATA_A_USTR);
    int i1 = -1;
    float low = 0, high = 0;
    long time = 0;
    char* text = nullptr;
    ASSERT_EQ(out.get_ustr(&i1, &low, &high, &time, &text, 0), 1);
    EXPECT_EQ(low, 15.0f);
    EXPECT_EQ(high, 30.0f);
    EXPECT_STREQ(text, "C");

    for (const char* address : {"TST.KOSP/DEMO/DEV1/NOSUCHPROP.EGU", "TST.KOSP/DEMO/DEV1/NOSUCHPROP.FILT"}) {
        EqAdr missing(address);
        EXPECT_NE(call.get(&missing, &none, &out), 0);
        EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
        EXPECT_EQ(out.get_string(), "get: illegal property") << address;
    }
}

// A stock property is listed by no module: the stock table gives its
// format (NALARMS: five INT32).
TEST_F(KospEqCall, StockPropertiesTakeTheirFormatFromTheStockTable)
{
    EqData none, out;
    EqAdr alarms("TST.KOSP/DEMO/DEV1/NALARMS");
    ASSERT_EQ(call.get(&alarms, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.array_length(), 5);
}

// A history read: the suffix's format comes from the base property's
// description, and the (value, time) pairs arrive as their values.
TEST_F(KospEqCall, HistoryOfTheRecordedSetPoint)
{
    EqAdr setpoint("TST.KOSP/DEMO/DEV0/SETPOINT");
    EqData in, answer, none, out;
    in.set(6.5);
    ASSERT_EQ(call.set(&setpoint, &in, &answer), 0) << answer.get_string();
    EqAdr history("TST.KOSP/DEMO/DEV0/SETPOINT.HIST");
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(call.get(&history, &none, &out), 0) << out.get_string();
        // One point so far reads as one value.
        ASSERT_TRUE(out.type() == DATA_A_DOUBLE || out.type() == DATA_DOUBLE) << out.type();
        for (int i = 0; i < out.length() && !seen; ++i) seen = out.get_double(i) == 6.5;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(seen);
}

// A server that stops answering: the read reports the kosp error of the
// get, and the connection counts as lost, so that the next call is refused
// at once instead of waiting for the server again.
TEST_F(KospEqCall, StoppedServerLosesTheConnection)
{
    EqData none, out;
    EqAdr counter("TST.KOSP/DOWN/DEV1/COUNTER");
    ASSERT_EQ(call.get(&counter, &none, &out), 0) << out.get_string();
    ASSERT_EQ(servers->down.stop(), 0);

    EXPECT_NE(call.get(&counter, &none, &out), 0);
    EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(out.get_string(), "get: connection timeout");
    EXPECT_EQ(out.xerror(), 98);

    EXPECT_NE(call.get(&counter, &none, &out), 0);
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER) << out.get_string();
}

TEST_F(KospEqCall, RefusedWrites)
{
    EqData none, in, out;
    EqAdr all("TST.KOSP/DEMO/*/SETPOINT");
    ASSERT_EQ(call.get(&all, &none, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_A_USTR);
    EXPECT_EQ(out.length(), 4);  // one element per device of the server
    // The resolver refuses a write to every location before any server is
    // asked.
    in.set(1.0);
    EXPECT_NE(call.set(&all, &in, &out), 0);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY) << out.get_string();

    // Images are not written; the bridge refuses without a call.
    EqAdr frame("TST.KOSP/CAMERA/CAM0/FRAME");
    EXPECT_NE(call.set(&frame, &in, &out), 0);
    EXPECT_EQ(out.error(), ERR_DEVICE_TIMEOUT) << out.get_string();

    // A property registered for reading only: the server's refusal comes
    // back as the call's error.
    EqAdr counter("TST.KOSP/DEMO/DEV1/COUNTER");
    EqData number;
    number.set(5);
    EXPECT_NE(call.set(&counter, &number, &out), 0);
    EXPECT_EQ(out.error(), ERR_KOSP_ERROR) << out.get_string();
    EXPECT_NE(out.get_string().find("illegal read/write attempted"), std::string::npos) << out.get_string();
}

// Names of a kosp server through the name service: its devices, and the
// properties of a device with the EqData type each one reads as.
TEST_F(KospEqCall, NamesOfDevicesAndProperties)
{
    using varim::test::listed;
    EqData out;
    EqAdr devices("TST.KOSP/DEMO/*");
    ASSERT_EQ(call.names(&devices, &out), 0) << out.get_string();
    std::vector<std::string> names;
    for (const std::string& row : listed(out)) names.push_back(row.substr(row.find(' ') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"DEV0", "DEV1", "DEV2", "DEV3"})) << out.type();

    EqAdr properties("TST.KOSP/DEMO/DEV1/*");
    ASSERT_EQ(call.names(&properties, &out), 0) << out.get_string();
    const std::vector<std::string> all = listed(out);
    for (const char* row : {"100 WAVEFORM waveform", "1 COUNTER calls answered", "6 SETPOINT set point"})
        EXPECT_NE(std::find(all.begin(), all.end(), row), all.end()) << row << ::testing::PrintToString(all);
}

// Monitors of kosp addresses through EqCall. As for every protocol, a
// monitor is refreshed only by the update threads (started by option 20) or
// by update() on the caller's thread; the first refresh attaches the kosp
// link, whose values then come on the kosp cycle thread.
struct Deliveries {
    std::mutex lock;
    std::condition_variable seen;
    int calls = 0;
    int last_error = -1;
    double last = 0;
};

void on_delivery(EqData* value, void* user)
{
    auto* d = static_cast<Deliveries*>(user);
    std::lock_guard<std::mutex> lock(d->lock);
    ++d->calls;
    d->last_error = value->error();
    if (value->error() == 0 && value->length() > 0) d->last = value->get_double(0);
    d->seen.notify_all();
}

template <typename Done>
bool waitFor(Deliveries& d, Done done)
{
    std::unique_lock<std::mutex> lock(d.lock);
    return d.seen.wait_for(lock, std::chrono::seconds(30), done);
}

TEST_F(KospEqCall, MonitorsDeliverOnChangeAndByTimer)
{
    constexpr int fast = 0x2, on_change = 0x20000;
    EqData none, out;

    // On change, attached by one refresh on the caller's thread: a written
    // value is delivered.
    Deliveries change;
    EqAdr setpoint("TST.KOSP/DEMO/DEV2/SETPOINT");
    EXPECT_NE(call.get_monitor(&setpoint, &none, &out, fast | on_change, 0.1f, on_delivery, &change), 0);
    EXPECT_EQ(out.error(), ERR_NO_DATA);  // nothing refreshed yet
    EXPECT_EQ(call.update(fast), 0);
    ASSERT_TRUE(waitFor(change, [&] { return change.calls >= 1; }));
    double written = 0;
    {
        std::lock_guard<std::mutex> lock(change.lock);
        written = change.last + 42.5;
    }
    EqData in, answer;
    in.set(written);
    ASSERT_EQ(call.set(&setpoint, &in, &answer), 0) << answer.get_string();
    ASSERT_TRUE(waitFor(change, [&] { return change.last == written; })) << change.last;
    EXPECT_EQ(change.last_error, 0);
    EXPECT_EQ(call.get_monitor(&setpoint, &none, &out, fast | on_change, 0.1f, on_delivery, &change), 0)
        << out.get_string();
    EXPECT_EQ(out.get_double(0), written);

    // By timer, attached by the update threads: the counter counts each
    // read, so the deliveries keep coming with new values.
    EqAdr no_address;
    EqData period, ignored;
    period.set(0, 20000000, 0, 0);
    ASSERT_EQ(call.set_option(&no_address, &period, &ignored, 20), 0);
    Deliveries timer;
    EqAdr counter("TST.KOSP/DEMO/DEV3/COUNTER");
    call.get_monitor(&counter, &none, &out, fast, 0.1f, on_delivery, &timer);
    ASSERT_TRUE(waitFor(timer, [&] { return timer.calls >= 1 && timer.last_error == 0; })) << timer.last_error;
    double first = 0;
    {
        std::lock_guard<std::mutex> lock(timer.lock);
        first = timer.last;
    }
    ASSERT_TRUE(waitFor(timer, [&] { return timer.last > first; }));
    EXPECT_EQ(call.get_monitor(&counter, &none, &out, fast, 0.1f, on_delivery, &timer), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_INT);

    period.set(0, 0, 0, 0);
    call.set_option(&no_address, &period, &ignored, 20);
    EXPECT_EQ(call.clear_monitor(&counter, &out, 0), 0);
    EXPECT_EQ(call.clear_monitor(&setpoint, &out, 0), 0);
}

// A value that cannot change (the stock SRVPID) comes once: the bridge's
// callback closes its link and leaves the connection DISCONNECTED, and the
// monitor keeps the value.
TEST_F(KospEqCall, StaticValueClosesItsLinkAndConnection)
{
    constexpr int fast = 0x2;
    EqData none, out;
    Deliveries pid;
    EqAdr address("TST.KOSP/DEMO/DEV1/SRVPID");
    call.get_monitor(&address, &none, &out, fast, 0.1f, on_delivery, &pid);
    EXPECT_EQ(call.update(fast), 0);
    ASSERT_TRUE(waitFor(pid, [&] { return pid.calls >= 1; }));
    EXPECT_EQ(pid.last_error, 0);
    EXPECT_EQ(pid.last, servers->kosp.pid());

    auto state = [&] {
        EqData in, answer;
        return call.get_option(&address, &in, &answer, 12) == 0 ? answer.get_value<int>() : -1;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state(), 1);  // DISCONNECTED
    std::vector<ConTblInfoStruct> links(256);
    int count = static_cast<int>(links.size());
    ASSERT_EQ(GetConnectionTable(links.data(), &count), 0);
    for (int i = 0; i < count; ++i)
        EXPECT_NE(std::string(links[i].prpName, strnlen(links[i].prpName, 64)), "SRVPID") << "a live link";

    // Nothing more comes, and the monitor shows the one value.
    EXPECT_EQ(call.update(fast), 0);
    EXPECT_EQ(call.get_monitor(&address, &none, &out, fast, 0.1f, on_delivery, &pid), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), servers->kosp.pid());
    {
        std::lock_guard<std::mutex> lock(pid.lock);
        EXPECT_EQ(pid.calls, 1);
    }
    EXPECT_EQ(call.clear_monitor(&address, &out, 0), 0);
}

// A first read and a first monitor of one array property from two threads:
// the monitor's thread drops the channel's description while the read's
// connection fetches it, so the fetch must write only a record of its own.
TEST_F(KospEqCall, FirstReadAndFirstMonitorOfAnArrayFromTwoThreads)
{
    EqAdr waveform("TST.KOSP/DEMO/DEV1/WAVEFORM");
    std::atomic<int> wrong{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int rounds = 0;
    for (; rounds < 300 && std::chrono::steady_clock::now() < end; ++rounds) {
        EqCall().disconnect();
        // Each thread its own address: a call caches its monitor in it.
        std::thread reader([&] {
            EqAdr address = waveform;
            EqData none, out;
            if (EqCall().get(&address, &none, &out) != 0 || out.length() != 1024 || out.get_float(256) != 2.0f)
                ++wrong;
        });
        std::thread monitor([&, rounds] {
            std::this_thread::sleep_for(std::chrono::microseconds(rounds % 4 * 1000));
            EqAdr address = waveform;
            EqData none, out;
            EqCall().get_monitor(&address, &none, &out, 0x1, 1.0f, nullptr, nullptr);
        });
        reader.join();
        monitor.join();
    }
    EXPECT_EQ(wrong.load(), 0) << "of " << rounds << " reads";
    EqData out;
    EqCall().clear_monitor(&waveform, &out, 0);
    EqCall().disconnect();
}

}  // namespace

// Option 25 switches the kosp debug pipe; a switch the library refuses (the
// pipe already open, or none to close) leaves the state the last one gave.
TEST_F(KospEqCall, DebugOptionKeepsTheStateOfTheLastSwitch)
{
    EqAdr no_address;
    auto state = [&] {
        EqData in, answer;
        return call.get_option(&no_address, &in, &answer, 25) == 0 ? answer.get_value<int>() : -100;
    };
    auto set = [&](int value) {
        EqData in, ignored;
        in.set(value);
        call.set_option(&no_address, &in, &ignored, 25);
    };
    set(1);
    EXPECT_EQ(state(), 1);
    set(1);   // already open: refused
    EXPECT_EQ(state(), 1);
    set(0);
    EXPECT_EQ(state(), 0);
    set(0);   // nothing to close: refused
    EXPECT_EQ(state(), 0);
}
