// The bridge's start, stop and link calls against the demo server process,
// and against a scripted server for the answers the demo server never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/server/demo_support.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/naming/monitor.h"
#include "varim/naming/private_area.h"
#include "varim/transport/server_connection.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using kosp::test::ScriptedServer;

namespace {

// Waits until done() holds, at most 5 s; whether it holds.
template <typename Done>
bool waitFor(Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A client fixture with one kosp device address and its server connection;
// the subclasses say which server answers.
class BridgeTest : public kosp::test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        monitor_.channels.emplace_back();
        monitor_.channels.back().value = std::make_unique<EqData>();
        address_.set_facility(facility_);
        address_.set_device(server_name_);
    }
    void TearDown() override
    {
        kosp::test::dropNameFiles();
        ClientTest::TearDown();
    }
    // Points the name files at a server whose UDP port is port.
    void names(int port)
    {
        kosp::test::useNameFiles(dir(), std::string(server_name_) + ",SRVFEC," + module_ + "," + facility_ + "\n",
                                 "SRVFEC,127.0.0.1," + std::to_string(port - 9003) + "\n");
    }
    // A new connection whose property has not been learned yet.
    void fresh(const char* property)
    {
        address_.set_location("DEV1");
        address_.set_property(property);
        record_ = std::make_unique<ServerConnection>();
        record_->kosp_format = -1;
        record_->kosp_link_id = -1;
    }
    // Calls that are answered have all the time a busy machine may need; a
    // read about its time-out passes its own.
    static constexpr int kCallMs = 30000;
    // Learns the property's format on a new connection.
    int connect(const char* property, EqData* result)
    {
        fresh(property);
        return kosp_connect(&address_, result, &monitor_, &monitor_.channels.back(), record_.get(), kCallMs);
    }
    int get(EqData* out, int timeout = kCallMs, int max_timeout = 2 * kCallMs)
    {
        EqData in;
        return kosp_get(&address_, &in, out, &monitor_, record_.get(), timeout, max_timeout);
    }
    int set(EqData* in, EqData* out) { return kosp_set(&address_, in, out, &monitor_, record_.get(), kCallMs); }

    const char* facility_ = "DEMO";
    const char* server_name_ = "DEMO";
    const char* module_ = "DEMEQM";
    Monitor monitor_;
    EqAdr address_;
    std::unique_ptr<ServerConnection> record_;
};

// The demo server process in a temporary home.
class DemoTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        server_.useNameServer(nameServer_.port());
        ASSERT_TRUE(server_.start(dir()));
        names(server_.udpPort());
    }
    void TearDown() override
    {
        if (running_) {
            EXPECT_EQ(server_.stop(), 0);
        }
        BridgeTest::TearDown();
    }

    // The demo's name server: its start does not wait for the network probe.
    kosp::test::NameServerResponder nameServer_;
    kosp::test::DemoServer server_;
    bool running_ = true;
};

// The demo server with the kosp library started by the bridge.
class KospLinks : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        kosp_init();
    }
    void TearDown() override
    {
        kosp_fini();
        DemoTest::TearDown();
    }
};

// A scripted server with the kosp library started by the bridge.
class KospScripted : public BridgeTest {
protected:
    void SetUp() override
    {
        facility_ = "TEST";
        server_name_ = "SCRIPT";
        module_ = "SCREQM";
        BridgeTest::SetUp();
        kosp_init();
    }
    void TearDown() override
    {
        kosp_fini();
        server_.reset();
        BridgeTest::TearDown();
    }
    void serve(ScriptedServer::Script script)
    {
        server_ = std::make_unique<ScriptedServer>("SRVFEC", std::move(script));
        names(server_->port());
    }
    // A connection whose format and size are known.
    void known(const char* property, int format, int size)
    {
        fresh(property);
        record_->kosp_format = format;
        record_->kosp_size = size;
    }

    std::unique_ptr<ScriptedServer> server_;
};

}  // namespace

TEST_F(KospLinks, StartSettingsAndVersion)
{
    char version[80];
    EXPECT_EQ(kosp_vers(version, sizeof version), 9);
    EXPECT_STREQ(version, "5.03.0000");
    EXPECT_EQ(kosp_vers(nullptr, 80), 0);
    EXPECT_EQ(kosp_maxcons(), 10000);
    EXPECT_EQ(kosp_maxcons(9999), 9999);
    EXPECT_EQ(kosp_maxcons(), 10000);
    EXPECT_EQ(kosp_maxcons(12000), 0);
    EXPECT_EQ(kosp_maxcons(), 12000);
    kosp_init();  // a second start changes nothing
    EXPECT_EQ(kosp_maxcons(), 12000);
    // Every delivery reaches the monitors, unchanged data included.
    EXPECT_EQ(SystemSuppressHeartbeatNotification.load(), 0);
    EXPECT_EQ(gClnRecvQueueDepth.load(), 0);
    // The local command socket named after the process opens and closes.
    setenv("KOSP_IPC_DIR", ::testing::TempDir().c_str(), 1);
    EXPECT_EQ(kosp_debug(1), 1);
    EXPECT_EQ(kosp_debug(1), -1); // one is open
    EXPECT_EQ(kosp_debug(0), 0);
    EXPECT_EQ(kosp_debug(0), -1);
}

TEST_F(KospLinks, ReadsAndWritesTheDemoServer)
{
    EqData result;
    ASSERT_EQ(connect("COUNTER", &result), 1) << result.get_string();
    EXPECT_EQ(record_->kosp_format, kosp::FMT_INT32);
    EXPECT_EQ(record_->kosp_size, 1);
    EXPECT_EQ(monitor_.channels.back().value->type(), DATA_INT);
    EqData out;
    ASSERT_EQ(get(&out), 1);
    EXPECT_EQ(out.error(), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_GT(out.get_int(0), 0);

    ASSERT_EQ(connect("TEMPERATURE", &result), 1);
    ASSERT_EQ(get(&out), 1);
    EXPECT_EQ(out.type(), DATA_FLOAT);
    EXPECT_GT(out.get_float(0), 15.0f);

    ASSERT_EQ(connect("SETPOINT", &result), 1);
    EqData value, answer;
    value.set(12.5);
    ASSERT_EQ(set(&value, &answer), 1) << answer.get_string();
    EXPECT_EQ(answer.error(), 0);
    ASSERT_EQ(get(&out), 1);
    EXPECT_EQ(out.get_double(0), 12.5);
}

TEST_F(KospLinks, ErrorsOfTheServerAndTheLink)
{
    EqData result;
    EXPECT_EQ(connect("X.EGU", &result), 1);
    EXPECT_EQ(record_->kosp_format, kosp::FMT_USTRING);
    EXPECT_EQ(connect("X.FILT", &result), 1);
    EXPECT_EQ(record_->kosp_format, kosp::FMT_FILTER);
    EXPECT_EQ(monitor_.channels.back().value->type(), DATA_IFFF);

    connect("NOSUCHPROP", &result);
    EXPECT_EQ(record_->kosp_format, -1);
    EXPECT_EQ(result.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(result.get_string().rfind("connect: ", 0), 0u) << result.get_string();

    ASSERT_EQ(connect("SETPOINT", &result), 1);
    address_.set_location("*");
    EqData value, answer;
    value.set(1.0);
    EXPECT_EQ(set(&value, &answer), 0);
    EXPECT_EQ(answer.error(), ERR_ILLEGAL_SERVICE);
    address_.set_location("DEV1");
    record_->kosp_format = kosp::FMT_IMAGE;
    EXPECT_EQ(set(&value, &answer), 0);
    EXPECT_EQ(answer.error(), ERR_DEVICE_TIMEOUT);
    record_->kosp_format = kosp::FMT_DOUBLE;

    // A stopped server: the read reports a lost connection.
    EXPECT_EQ(server_.stop(), 0);
    running_ = false;
    EqData out;
    EXPECT_EQ(get(&out, 400, 2000), 0);
    EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(out.get_string().rfind("get: ", 0), 0u) << out.get_string();
}

// Properties whose size the format lookup cannot take are learned from the
// server's description record, which also gives a float array its SPECTRUM
// view with the x range.
TEST_F(KospLinks, DescriptionLookupOfArraysAndNames)
{
    EqData result, out;
    ASSERT_EQ(connect("WAVEFORM", &result), 1) << result.get_string();
    EXPECT_EQ(record_->kosp_format, kosp::FMT_FLOAT);
    EXPECT_EQ(record_->kosp_size, 1024);
    const Channel& channel = monitor_.channels.back();
    EXPECT_EQ(channel.description_kind, kosp_form_prpqs);
    EXPECT_EQ(channel.value->type(), DATA_A_FLOAT);
    ASSERT_EQ(get(&out), 1);
    ASSERT_EQ(out.type(), DATA_A_FLOAT) << out.get_string();
    ASSERT_EQ(out.length(), 1024);
    EXPECT_FLOAT_EQ(out.get_float(256), 2.0f);  // DEV1: amplitude 2 V

    EqData spectrum;
    spectrum.set_type(DATA_SPECTRUM);
    ASSERT_EQ(get(&spectrum), 1);
    ASSERT_EQ(spectrum.type(), DATA_SPECTRUM) << spectrum.get_string();
    char* comment = nullptr;
    int comment_length = 0, count = 0;
    long time = 0;
    float start = -1, step = 0;
    unsigned status = 1;
    float* data = nullptr;
    ASSERT_EQ(spectrum.get_spectrum(&comment, &comment_length, &time, &start, &step, &status, &data, &count), 1);
    EXPECT_EQ(std::string(comment, ::strnlen(comment, comment_length)), "ns");
    EXPECT_EQ(start, 0.0f);
    EXPECT_EQ(step, 0.5f);  // 512 ns over 1024 values
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(count, 1024);
    EXPECT_FLOAT_EQ(data[256], 2.0f);

    // The server finds a property without regard to case, but a description
    // must name exactly the property asked for.
    EXPECT_EQ(connect("waveform", &result), 0);
    EXPECT_EQ(result.error(), ERR_ILLEGAL_PROPERTY) << result.get_string();
    EXPECT_EQ(record_->kosp_format, -1);

    ASSERT_EQ(connect("DEVNAME", &result), 1) << result.get_string();
    EXPECT_EQ(record_->kosp_format, kosp::FMT_NAME64);
    ASSERT_EQ(get(&out), 1);
    EXPECT_EQ(out.type(), DATA_STRING);
    EXPECT_EQ(out.get_string(), "demo device 1");
}

TEST(KospLinkError, CodesAndTexts)
{
    EqData v;
    EXPECT_EQ(kosp_link_error(&v, 98 | 0x2000, "connect"), 1);
    EXPECT_EQ(v.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(v.xerror(), 98);
    EXPECT_EQ(v.get_string(), "connect: connection timeout");
    EXPECT_EQ(kosp_link_error(&v, 33, "set"), 0);
    EXPECT_EQ(v.get_string(), "set: unauthorised action");
    EXPECT_EQ(kosp_link_error(&v, 0, "get"), 0);
    EXPECT_EQ(v.error(), 0);
    for (int cc : {8, 32, 35, 36, 39, 49, 55, 64, 65, 75, 85, 87, 94, 98, 106, 108, 109, 110, 183})
        EXPECT_EQ(kosp_error(cc), 1) << cc;
    for (int cc : {0, 2, 33, 45, 77, 99, 184}) EXPECT_EQ(kosp_error(cc), 0) << cc;
}

// Destroying the client state ends every kosp thread the process started on
// its behalf: the cycle thread, the globals and multicast receivers and the
// receivers of TCP and stream connections.
TEST_F(DemoTest, DestroyingTheClientStateEndsEveryKospThread)
{
    const char* const kinds[] = {"tcycler", "RcvGlb", "RcvMcast", "RcvTcp", "RcvStream"};
    {
        PrivateArea area;
        EqData result, out;
        ASSERT_EQ(connect("COUNTER", &result), 1) << result.get_string();
        ASSERT_EQ(get(&out), 1);
        ASSERT_EQ(SetDefaultTransportMode(4), 0);  // later links go over TCP
        EXPECT_EQ(get(&out), 1);
        EXPECT_EQ(out.error(), 0) << out.get_string();
        SetDefaultTransportMode(8);
        {
            std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
            ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
            ASSERT_EQ(ListenForMulticasts(), 0);
            std::vector<float> wave(1024);
            DTYPE streamed = kosp::test::descriptor(wave.data(), 1024, kosp::FMT_FLOAT);
            ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "WAVEFORM", &streamed, nullptr, 0x801, 1000), 0);
        }
        for (const char* kind : kinds)
            EXPECT_TRUE(waitFor([kind] { return kosp::test::threadsNamed(kind) == 1; })) << kind;
    }
    for (const char* kind : kinds)
        EXPECT_TRUE(waitFor([kind] { return kosp::test::threadsNamed(kind) == 0; })) << kind;
}

// A server that does not know the long description record ("PRPQSr4") is
// asked again for the short one ("XPQS"); its answer to that decides.
TEST_F(KospScripted, DescriptionFallsBackToTheShortRecord)
{
    std::atomic<int> short_answer{0};
    serve([&](const ScriptedServer::Request& r, int) {
        if (r.property != "PROPERTIES")  // a float array: the description gives its size
            return ScriptedServer::data<float>(kosp::FMT_FLOAT, {0, 0, 0, 0});
        if (r.tagOut != "XPQS") return ScriptedServer::error(2);
        if (short_answer != 0) return ScriptedServer::error(short_answer);
        kosp::stock::XPropertyQueryRecord x{};
        kosp::detail::copy_fixed(x.property, sizeof x.property - 1, r.input.c_str());
        x.formatOut = kosp::FMT_FLOAT - 512;
        x.sizeOut = 2048;
        std::strcpy(x.units, "mV");
        ScriptedServer::Reply reply;
        reply.format = kosp::FMT_STRUCT;
        reply.count = 1;
        reply.data.assign(reinterpret_cast<const char*>(&x), reinterpret_cast<const char*>(&x) + sizeof x);
        return reply;
    });
    EqData result;
    ASSERT_EQ(connect("WAVE", &result), 1) << result.get_string();
    EXPECT_EQ(result.error(), 0);
    EXPECT_EQ(record_->kosp_format, kosp::FMT_FLOAT);
    EXPECT_EQ(record_->kosp_size, 2048);
    const Channel& channel = monitor_.channels.back();
    EXPECT_EQ(channel.description_kind, kosp_form_xpqs);
    EXPECT_EQ(channel.value->type(), DATA_A_FLOAT);
    EXPECT_EQ(channel.value->length(), 2048);
    const auto asked = server_->requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].device, "DEV1");
    EXPECT_EQ(asked[0].property, "WAVE");
    EXPECT_EQ(asked[0].formatOut, kosp::FMT_DEFAULT);
    for (int i : {1, 2}) {
        EXPECT_EQ(asked[i].property, "PROPERTIES");
        EXPECT_EQ(asked[i].formatOut, kosp::FMT_STRUCT);
        EXPECT_EQ(asked[i].input.substr(0, 4), "WAVE");
    }
    EXPECT_EQ(asked[1].tagOut, "PRPQSr4");
    EXPECT_EQ(asked[2].tagOut, "XPQS");

    // The short record refused too: the connection learns nothing, and
    // only a code that loses the connection fails the connect.
    struct Case {
        int code;
        int connected;
    };
    for (const Case c : {Case{2, 1}, Case{36, 0}}) {
        short_answer = c.code;
        EXPECT_EQ(connect("WAVE", &result), c.connected) << c.code;
        EXPECT_EQ(result.error(), ERR_KOSP_ERROR);
        EXPECT_EQ(result.xerror(), c.code);
        EXPECT_EQ(result.get_string(), std::string("connect: ") + cc2str(c.code));
        EXPECT_EQ(record_->kosp_format, -1);
    }
}

// A call that completes with "semaphore blocked" is made once more, never
// twice; flag bits and the high bits of a user code do not reach the caller.
TEST_F(KospScripted, SemaphoreBlockedIsRetriedOnce)
{
    std::mutex codes_lock;
    std::vector<int> codes;  // the answers of the calls, in turn
    serve([&](const ScriptedServer::Request&, int n) {
        std::lock_guard<std::mutex> lock(codes_lock);
        const int code = n < static_cast<int>(codes.size()) ? codes[static_cast<std::size_t>(n)] : 0;
        if (code != 0) return ScriptedServer::error(code);
        return ScriptedServer::data<std::int32_t>(kosp::FMT_INT32, {42});
    });
    struct Case {
        std::vector<int> codes;
        std::size_t calls;
        int result;   // of kosp_get
        int error;    // the extended error, 0 for the value
    };
    const Case cases[] = {
        {{85}, 2, 1, 0},
        {{85, 85}, 2, 0, 85},
        {{85 | 0x2000}, 2, 1, 0},
        {{512 + 33}, 1, 1, 33},
    };
    int seen = 0;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(codes_lock);
            codes.assign(static_cast<std::size_t>(seen), 0);
            codes.insert(codes.end(), c.codes.begin(), c.codes.end());
        }
        known("COUNTER", kosp::FMT_INT32, 1);
        EqData out;
        EXPECT_EQ(get(&out), c.result) << c.codes[0];
        const auto calls = server_->requests().size() - static_cast<std::size_t>(seen);
        EXPECT_EQ(calls, c.calls) << c.codes[0];
        seen += static_cast<int>(calls);
        if (c.error == 0) {
            EXPECT_EQ(out.error(), 0) << out.get_string();
            EXPECT_EQ(out.get_int(0), 42);
        } else {
            EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
            EXPECT_EQ(out.xerror(), c.error);
            EXPECT_EQ(out.get_string(), std::string("get: ") + cc2str(c.error));
        }
        if (c.error == 85) {
            EXPECT_EQ(out.get_string(), "get: semaphore blocked");
        }
    }

    // A write too: both attempts carry the value.
    {
        std::lock_guard<std::mutex> lock(codes_lock);
        codes.assign(static_cast<std::size_t>(seen), 0);
        codes.push_back(85);
    }
    known("SETPOINT", kosp::FMT_INT32, 1);
    EqData value, answer;
    value.set(7);
    EXPECT_EQ(set(&value, &answer), 1);
    EXPECT_EQ(answer.error(), 0) << answer.get_string();
    const auto asked = server_->requests();
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(seen) + 2);
    for (std::size_t i = asked.size() - 2; i < asked.size(); ++i) {
        ASSERT_GE(asked[i].input.size(), 4u);
        std::int32_t written = 0;
        std::memcpy(&written, asked[i].input.data(), 4);
        EXPECT_EQ(written, 7);
    }
}

// A server whose contract table is full answers "resources exhausted": the
// write fails with that code, the connection stays, and the next write is
// made and answered.
TEST_F(KospScripted, FullContractTableRefusesWithoutLosingTheConnection)
{
    std::atomic<int> refusals{1};
    serve([&](const ScriptedServer::Request&, int) {
        if (refusals.fetch_sub(1) > 0) return ScriptedServer::error(77);
        return ScriptedServer::data<std::int32_t>(kosp::FMT_INT32, {8});
    });
    known("SETPOINT", kosp::FMT_INT32, 1);
    EqData value, answer;
    value.set(8);
    EXPECT_EQ(set(&value, &answer), 1);
    EXPECT_EQ(answer.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(answer.xerror(), 77);
    EXPECT_EQ(answer.get_string(), "set: resources exhausted");
    EqData again;
    EXPECT_EQ(set(&value, &again), 1);
    EXPECT_EQ(again.error(), 0) << again.get_string();
    EXPECT_EQ(server_->requests().size(), 2u);
}

// Reads of a wildcard location or of very many elements get twice the
// call's time-out, bounded by the upper one; the time-out travels with the
// request.
TEST_F(KospScripted, LargeAndWildcardReadsWaitLonger)
{
    serve([](const ScriptedServer::Request& r, int) {
        ScriptedServer::Reply reply = ScriptedServer::error(45);
        reply.silent = r.property == "SILENT";
        return reply;
    });
    struct Case {
        const char* location;
        int size;
        int timeout, max_timeout;
        int sent;
    };
    const Case cases[] = {
        {"DEV1", 1, 400, 2000, 400},       {"*", 1, 400, 2000, 800},
        {"DEV1", 3145729, 400, 2000, 800}, {"DEV1", 3145728, 400, 2000, 400},
        {"*", 1, 400, 600, 600},           {"*", 1, 40000, 100000, 65535},
    };
    for (const Case& c : cases) {
        known("VALUE", kosp::FMT_INT32, c.size);
        address_.set_location(c.location);
        EqData out;
        EXPECT_EQ(get(&out, c.timeout, c.max_timeout), 1);
        EXPECT_EQ(out.xerror(), 45) << out.get_string();
        ASSERT_FALSE(server_->requests().empty());
        EXPECT_EQ(server_->requests().back().interval, c.sent) << c.location << " " << c.size;
    }

    // A server that stays silent is waited for that long.
    known("SILENT", kosp::FMT_INT32, 1);
    address_.set_location("*");
    EqData out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(&out, 400, 2000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(795));
    EXPECT_EQ(out.get_string(), "get: connection timeout");
}

// A stock property takes its format from the stock table only when the
// server has answered for it and just the probe did not fit; a server that
// refuses the property does not make the connection.
TEST_F(KospScripted, StockPropertiesConnectOnlyWhenTheServerAnswersForThem)
{
    struct Case {
        int lookup;      // the answer to the format lookup
        int connected;
    };
    for (const Case c : {Case{36, 0}, Case{25, 1}}) {
        serve([c](const ScriptedServer::Request& r, int) {
            return ScriptedServer::error(r.property == "PROPERTIES" ? 36 : c.lookup);
        });
        EqData result;
        EXPECT_EQ(connect("APPDATE", &result), c.connected) << c.lookup;
        if (c.connected == 0) {
            EXPECT_EQ(result.error(), ERR_KOSP_ERROR) << c.lookup;
            EXPECT_EQ(record_->kosp_format, -1) << c.lookup;
        } else {
            EXPECT_EQ(result.error(), 0) << result.get_string();
            EXPECT_EQ(record_->kosp_format, kosp::FMT_CHAR);
        }
    }
}

// The server's reply to an XML write comes back into the call's buffer:
// the caller's value keeps the text it wrote.
TEST_F(KospScripted, TheReplyToAnXmlWriteLeavesTheWrittenText)
{
    serve([](const ScriptedServer::Request&, int) {
        const std::string reply = "<answer>replaced</answer>";
        ScriptedServer::Reply r;
        r.format = kosp::FMT_XML;
        r.count = static_cast<int>(reply.size());
        r.data.assign(reply.begin(), reply.end());
        return r;
    });
    known("CONFIG", kosp::FMT_XML, 256);
    const std::string text = "<config><a>1</a></config>";
    EqData value, answer;
    value.set_xml(text);
    EXPECT_EQ(set(&value, &answer), 1);
    EXPECT_EQ(answer.error(), 0) << answer.get_string();
    ASSERT_NE(value.get_xml(), nullptr);
    EXPECT_EQ(std::string(value.get_xml()), text);
    const auto asked = server_->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].input.substr(0, text.size()), text);
}
