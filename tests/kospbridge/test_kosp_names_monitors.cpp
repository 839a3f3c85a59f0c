// Name listings and monitors of kosp addresses through the bridge: against
// the demo server process and a scripted server for the answers it never
// gives (among them the name server's tags).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_support.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/server/demo_support.h"
#include "kosp/server/request_support.h"
#include "kospbridge/listing_support.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/ens_info.h"
#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/transport/eq_call.h"
#include "varim/transport/server_connection.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

using namespace varim;
using kosp::test::ScriptedServer;

namespace {

template <typename Done>
bool waitFor(Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kosp::test::kAnswerBoundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

EqAdr address(const char* facility, const char* device, const char* location, const char* property)
{
    EqAdr a;
    a.set_facility(facility);
    a.set_device(device);
    a.set_location(location);
    a.set_property(property);
    return a;
}

using varim::test::listed;

// The demo server (facility and server DEMO) and a scripted server
// (facility TEST, server SCRIPT) in the name files, the kosp library
// started by the bridge.
class Bridge : public kosp::test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        demo_.useNameServer(demoNameServer_.port());
        ASSERT_TRUE(demo_.start(dir()));
        scripted_ = std::make_unique<ScriptedServer>("SCRFEC", [this](const ScriptedServer::Request& r, int n) {
            return script_.run(r, n);
        });
        kosp::test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nSCRIPT,SCRFEC,SCREQM,TEST\nNAMEQRY,SCRFEC,SCREQM,TEST\n",
                                 "DEMOFEC,127.0.0.1," + std::to_string(demo_.udpPort() - 9003) + "\nSCRFEC,127.0.0.1," +
                                     std::to_string(scripted_->port() - 9003) + "\n");
        kosp_init();
    }
    void TearDown() override
    {
        kosp_fini();
        scripted_.reset();
        EXPECT_EQ(demo_.stop(), 0);
        kosp::test::dropNameFiles();
        ClientTest::TearDown();
    }

    // The demo's name server: its start does not wait for the network probe.
    kosp::test::NameServerResponder demoNameServer_;
    kosp::test::DemoServer demo_;
    std::unique_ptr<ScriptedServer> scripted_;
    // The script a test sets while the scripted server's thread answers:
    // a set and a call take turns.
    class Script {
    public:
        Script& operator=(ScriptedServer::Script script)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            script_ = std::move(script);
            return *this;
        }
        ScriptedServer::Reply run(const ScriptedServer::Request& r, int n)
        {
            ScriptedServer::Script script;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                script = script_;
            }
            return script ? script(r, n) : ScriptedServer::error(36);
        }

    private:
        std::mutex mutex_;
        ScriptedServer::Script script_;
    };
    Script script_;
};

TEST_F(Bridge, DevicesAndPropertiesOfAServer)
{
    EqData out;
    EqAdr devices = address("DEMO", "DEMO", "*", "SETPOINT");
    ASSERT_EQ(kosp_names(&devices, &out, ServerLevel::device, 2000), 1) << out.get_string();
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(listed(out), (std::vector<std::string>{"0 DEV0", "0 DEV1", "0 DEV2", "0 DEV3"}));

    EqAdr properties = address("DEMO", "DEMO", "DEV1", "*");
    ASSERT_EQ(kosp_names(&properties, &out, ServerLevel::device, 2000), 1) << out.get_string();
    const std::vector<std::string> all = listed(out);
    auto has = [&](const std::string& row) { return std::find(all.begin(), all.end(), row) != all.end(); };
    EXPECT_TRUE(has("100 WAVEFORM waveform")) << ::testing::PrintToString(all);
    EXPECT_TRUE(has("1 COUNTER calls answered"));
    EXPECT_TRUE(has("6 SETPOINT set point"));

    // No wildcard: nothing to list.
    EqAdr plain = address("DEMO", "DEMO", "DEV1", "SETPOINT");
    EXPECT_EQ(kosp_names(&plain, &out, ServerLevel::device, 2000), 1);

    // Through the name server's hand-over: records of the short form.
    ASSERT_EQ(ens_kosp_names(&properties, &out, 2000), 1);
    const std::vector<std::string> viaEns = listed(out);
    EXPECT_NE(std::find(viaEns.begin(), viaEns.end(), "100 WAVEFORM waveform"), viaEns.end());
    ASSERT_EQ(ens_kosp_names(&devices, &out, 2000), 1);
    EXPECT_EQ(listed(out), (std::vector<std::string>{"0 DEV0", "0 DEV1", "0 DEV2", "0 DEV3"}));
}

TEST_F(Bridge, CountsThatAreZeroShortOrOutsized)
{
    std::atomic<int> count{0};
    std::atomic<int> records{0};
    script_ = [&](const ScriptedServer::Request& r, int) {
        if (r.property == "NDEVICES" || r.property == "NPROPERTIES") {
            if (r.formatOut == kosp::FMT_INT32) return ScriptedServer::data<int32_t>(kosp::FMT_INT32, {count.load()});
            return ScriptedServer::data<int16_t>(kosp::FMT_INT16, {static_cast<int16_t>(count.load())});
        }
        if (r.property != "PROPERTIES") return ScriptedServer::error(36);
        ScriptedServer::Reply reply;
        reply.format = kosp::FMT_STRUCT;
        reply.count = records;
        for (int i = 0; i < records; ++i) {
            const std::string name = "P" + std::to_string(i);
            if (r.tagOut == "XPQS") {
                kosp::stock::XPropertyQueryRecord x{};
                std::strcpy(x.property, name.c_str());
                x.formatOut = kosp::FMT_DOUBLE - 512;
                x.sizeOut = 4;
                reply.data.insert(reply.data.end(), reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&x + 1));
            } else {
                kosp::stock::PrpQueryRecord p{};
                std::strcpy(p.property, name.c_str());
                p.formatOut = kosp::FMT_DOUBLE - 512;
                p.sizeOut = 4;
                reply.data.insert(reply.data.end(), reinterpret_cast<char*>(&p), reinterpret_cast<char*>(&p + 1));
            }
        }
        return reply;
    };
    EqData out;
    // No devices: an empty text without error.
    EqAdr devices = address("TEST", "SCRIPT", "*", "X");
    ASSERT_EQ(kosp_names(&devices, &out, ServerLevel::device, 2000), 1);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.length() <= 1 && out.get_string().empty(), true) << out.get_string();

    // Fewer records than announced: only those delivered are listed.
    count = 3;
    records = 2;
    EqAdr properties = address("TEST", "SCRIPT", "DEV1", "*");
    ASSERT_EQ(kosp_names(&properties, &out, ServerLevel::device, 2000), 1);
    EXPECT_EQ(listed(out), (std::vector<std::string>{"110 P0 ", "110 P1 "}));

    // A count far beyond any listing: room for what a listing holds only.
    count = 0x7fffffff;
    records = 1;
    ASSERT_EQ(ens_kosp_names(&properties, &out, 2000), 1);
    EXPECT_EQ(listed(out), (std::vector<std::string>{"110 P0 "}));
    const auto asked = scripted_->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().sizeOut, 8000 * static_cast<int>(sizeof(kosp::stock::XPropertyQueryRecord)));

    // A failed count is a link error with the operation's name.
    count = 0;
    EqAdr unknown = address("TEST", "SCRIPT", "DEV1", "*");
    script_ = [](const ScriptedServer::Request&, int) { return ScriptedServer::error(36); };
    EXPECT_EQ(kosp_names(&unknown, &out, ServerLevel::device, 2000), 0);
    EXPECT_EQ(out.error(), ERR_KOSP_ERROR);
    EXPECT_EQ(out.get_string(), std::string("nprops: ") + cc2str(36));
}

// A facility-level server lists the tags of the name server's "NAMEQRY"
// (here the scripted server): at most 800, up to the first empty one.
TEST_F(Bridge, UpToEightHundredTags)
{
    std::atomic<int> tags{805};
    script_ = [&](const ScriptedServer::Request& r, int) {
        if (r.property != "TAGS" || r.formatOut != kosp::FMT_NAME32) return ScriptedServer::error(36);
        const int n = std::min(tags.load(), r.sizeOut);
        ScriptedServer::Reply reply;
        reply.format = kosp::FMT_NAME32;
        reply.count = n;
        reply.data.assign(static_cast<size_t>(n) * 32, 0);
        for (int i = 0; i < n; ++i) std::snprintf(reply.data.data() + 32 * i, 32, "TAG%d", i);
        if (n > 2) reply.data[32 * 2] = 0;   // an empty third name ends the list when asked
        return reply;
    };
    EqData out;
    EqAdr facility = address("TEST", "*", "", "");
    ASSERT_EQ(kosp_names(&facility, &out, ServerLevel::facility, 2000), 1) << out.get_string();
    EXPECT_EQ(listed(out), (std::vector<std::string>{"0 TAG0", "0 TAG1"}));
    const auto asked = scripted_->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().sizeOut, 800);
    EXPECT_EQ(asked.back().device, "");
}

// Listings of the name server's own module ("ENSEQM/<context>"), asked of
// the test name server: not a stand-alone client, so the name server's row
// is used.
class EnsListing : public kosp::test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        setenv("KOSP_HOME", dir().c_str(), 1);
        setenv("KOSP_CACHE", dir().c_str(), 1);
        setenv("KOSP_ENS", "127.0.0.1", 1);
        SetSrvUDPPort(ns_.port());
        kosp_init();
    }
    void TearDown() override
    {
        kosp_fini();
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "KOSP_ENS"}) unsetenv(name);
        ClientTest::TearDown();
    }
    static std::vector<char> names(std::initializer_list<const char*> list)
    {
        std::vector<char> data(list.size() * 32, 0);
        size_t i = 0;
        for (const char* n : list) std::snprintf(data.data() + 32 * i++, 32, "%s", n);
        return data;
    }
    static std::vector<char> count(std::int32_t n)
    {
        std::vector<char> data(sizeof n);
        std::memcpy(data.data(), &n, sizeof n);
        return data;
    }
    kosp::test::NameServerResponder ns_;
};

TEST_F(EnsListing, TagsOfAContextAndASilentNameServer)
{
    // More announced than delivered: only the delivered names are listed.
    ns_.listing("CTX", "NTAGS", kosp::FMT_INT32, count(5));
    ns_.listing("CTX", "TAGS", kosp::FMT_NAME32, names({"ALPHA", "BETA", "GAMMA"}));
    EqData out;
    EqAdr tags = address("CTX", "*", "", "");
    ASSERT_EQ(ens_kosp_names(&tags, &out, 2000), 1);
    EXPECT_EQ(listed(out), (std::vector<std::string>{"0 ALPHA", "0 BETA", "0 GAMMA"}));

    // A name server that does not answer: no listing (the name service
    // then reports no entry).
    ns_.setMode(kosp::test::NameServerResponder::Mode::Silent);
    const int before = ns_.queries();
    EqAdr other = address("OTHER", "*", "", "");
    EXPECT_EQ(ens_kosp_names(&other, &out, 500), 0);
    EXPECT_GT(ns_.queries(), before);
}

TEST(KospListingTypes, EachFormatGivesItsType)
{
    const struct {
        int format, count, type;
    } cases[] = {
        {kosp::FMT_DOUBLE, 1, DATA_A_DOUBLE},   {kosp::FMT_INT16, 4, DATA_A_SHORT}, {kosp::FMT_INT32, 1, DATA_INT},
        {kosp::FMT_BYTE, 8, DATA_A_INT},        {kosp::FMT_CHAR, 64, DATA_TEXT},   {kosp::FMT_FLOAT, 1, DATA_FLOAT},
        {kosp::FMT_FLOAT, 2, DATA_A_FLOAT},     {kosp::FMT_NAME48, 1, DATA_STRING}, {kosp::FMT_INTFLTINT, 1, DATA_A_TDS},
        {kosp::FMT_USTRING, 1, DATA_A_USTR},    {kosp::FMT_FILTER, 1, DATA_IFFF},  {kosp::FMT_SPECTRUM, 9, DATA_SPECTRUM},
        {kosp::FMT_ADDRESS, 1, DATA_IIII},      {kosp::FMT_WINDOW, 1, DATA_TTII},  {kosp::FMT_BOOLEAN, 1, DATA_BOOL},
        {kosp::FMT_BOOLEAN, 3, DATA_A_BOOL},    {kosp::FMT_UNAME, 1, DATA_A_XYZS}, {kosp::FMT_XML, 1, DATA_XML},
        {kosp::FMT_GSPECTRUM, 1, DATA_GSPECTRUM}, {kosp::FMT_STRUCT, 1, 0},        {kosp::FMT_INT64, 1, 0},
    };
    for (const auto& c : cases) {
        char tag[16] = {};
        EXPECT_EQ(ens_kosp_type(c.format, c.count, tag), c.type) << c.format << " x " << c.count;
    }
}

// --- Monitors ---

struct Delivered {
    std::atomic<int> calls{0};
    std::atomic<int> last_error{-1};
    std::atomic<double> last{0};
    std::mutex lock;
    std::vector<double> values;
};

void on_value(EqData* value, void* user)
{
    auto* d = static_cast<Delivered*>(user);
    d->last_error = value->error();
    if (value->error() == 0 && value->length() > 0) {
        std::lock_guard<std::mutex> lock(d->lock);
        d->values.push_back(value->get_double(0));
        d->last = d->values.back();
    }
    ++d->calls;
}

class Monitors : public Bridge {
protected:
    // A monitor of the address in the client's monitor table, with its
    // first channel's value and the callback.
    MonitorPtr add(const EqAdr& a, int mode_bits = 0)
    {
        auto [index, m] = client_get()->add_new_monitor(a, {{"kosp", nullptr}});
        m->channels.front().value = std::make_unique<EqData>();
        m->callback = on_value;
        m->user_data = &delivered_;
        m->mode = mode_bits;
        monitors_.push_back(m);
        return m;
    }
    std::unique_ptr<ServerConnection> record(int format, int size)
    {
        auto r = std::make_unique<ServerConnection>();
        r->kosp_format = format;
        r->kosp_size = size;
        r->kosp_link_id = -1;
        return r;
    }
    void TearDown() override
    {
        for (auto& r : records_) kosp_disconnect(r.get(), 0);
        for (auto& m : monitors_) client_get()->rem_monitor(m.get());
        Bridge::TearDown();
    }
    int refresh(EqAdr& a, MonitorPtr& m, ServerConnection* r, float rate, EqData* out)
    {
        EqData request;
        return kosp_refresh(&a, &request, out, m.get(), r, &m->channels.front(), rate);
    }

    Delivered delivered_;
    std::vector<MonitorPtr> monitors_;
    std::vector<std::unique_ptr<ServerConnection>> records_;
};

TEST_F(Monitors, TimerDeliveriesAndAChangedPeriod)
{
    EqAdr a = address("DEMO", "DEMO", "DEV1", "COUNTER");
    MonitorPtr m = add(a);
    records_.push_back(record(kosp::FMT_INT32, 1));
    ServerConnection* r = records_.back().get();
    EqData out;
    ASSERT_EQ(refresh(a, m, r, 0.1f, &out), 2) << out.get_string();
    EXPECT_EQ(r->kosp_attached, 1);
    EXPECT_EQ(r->kosp_interval_ms, 100u);
    ASSERT_TRUE(waitFor([&] { return delivered_.calls >= 3; }));
    EXPECT_EQ(delivered_.last_error, 0);
    const double first = delivered_.last;
    ASSERT_TRUE(waitFor([&] { return delivered_.last > first; }));   // the counter counts each read

    // The same period changes nothing; a new one is taken once.
    EXPECT_EQ(refresh(a, m, r, 0.1f, &out), 0);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(refresh(a, m, r, 0.5f, &out), 0);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(r->kosp_interval_ms, 500u);
    // A link the library no longer knows cannot be changed: 104 with its text.
    const int link = r->kosp_link_id;
    r->kosp_link_id = 0x7ffff;
    EXPECT_EQ(refresh(a, m, r, 1.0f, &out), 0);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_MONITOR);
    EXPECT_FALSE(out.get_string().empty());
    r->kosp_link_id = link;
}

// A data-change link of a minute: its interval alone would deliver no
// written value within the bound. The server schedules the property on each
// write, so every value comes at once, in order. The writer is another
// client (a socket of its own) and changes the value 100 times a second: a
// write every 10 ms, each once the previous value has been delivered (the
// client keeps the latest value of a link, so on a machine too busy to keep
// up, values arriving together would be delivered as the last of them).
TEST_F(Monitors, DataChangeDeliversEveryWrittenValueInOrder)
{
    EqAdr a = address("DEMO", "DEMO", "DEV2", "SETPOINT");
    MonitorPtr m = add(a, 0x20000);
    records_.push_back(record(kosp::FMT_DOUBLE, 1));
    EqData out;
    ASSERT_EQ(refresh(a, m, records_.back().get(), 60.0f, &out), 2) << out.get_string();
    ASSERT_TRUE(waitFor([&] { return delivered_.calls >= 1; }));
    kosp::test::UdpClient writer;
    std::vector<double> written;
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= 200; ++i) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        const double v = 1000 + i;
        written.push_back(v);
        kosp::test::Call w;
        w.device = "DEV2";
        w.property = "SETPOINT";
        w.access = 3;  // read back in the same call, as the bridge's writes do
        w.sizeOut = w.sizeIn = 1;
        w.formatOut = w.formatIn = kosp::FMT_DOUBLE;
        w.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + sizeof v);
        writer.send(demo_.udpPort(), kosp::test::requestPacket(7, {w}));
        const auto answer = kosp::test::parseResponse7(writer.receive(kosp::test::kAnswerBoundMs));
        ASSERT_EQ(answer.size(), 1u) << "write " << i;
        ASSERT_EQ(answer[0].h.compCode, 0);
        ASSERT_TRUE(waitFor([&] { return delivered_.last == v; })) << "write " << i;
    }
    std::vector<double> seen;
    {
        std::lock_guard<std::mutex> lock(delivered_.lock);
        seen = delivered_.values;
    }
    // A value sent again (a renewal's answer) is no change.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    written.insert(written.begin(), seen.front());   // the value before the writes
    EXPECT_EQ(seen, written);
}

TEST_F(Monitors, LinkTimeoutsAreSmoothed)
{
    EqAdr a = address("DEMO", "DEMO", "DEV1", "COUNTER");
    MonitorPtr m = add(a);
    const int id = m->channels.front().id;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 6; ++i) kosp_events(id, 45);
        EXPECT_EQ(delivered_.calls, round);
        kosp_events(id, 45);
        EXPECT_EQ(delivered_.calls, round + 1);
        EXPECT_EQ(m->channels.front().value->error(), ERR_KOSP_ERROR);
        EXPECT_EQ(m->channels.front().value->xerror(), 45);
        EXPECT_EQ(m->channels.front().value->get_string(), "link timeout");
    }
    // Another code is delivered at once and starts the count again.
    for (int i = 0; i < 3; ++i) kosp_events(id, 45);
    kosp_events(id, 32);
    EXPECT_EQ(delivered_.calls, 3);
    EXPECT_EQ(m->channels.front().value->xerror(), 32);
    // A delivery for a monitor that is gone does nothing.
    client_get()->rem_monitor(m.get());
    kosp_events(id, 32);
    EXPECT_EQ(delivered_.calls, 3);
}

TEST_F(Monitors, StaticValuesAreDeliveredOnceAndTheLinkClosed)
{
    script_ = [](const ScriptedServer::Request&, int) {
        auto reply = ScriptedServer::data<float>(kosp::FMT_FLOAT, {2.5f});
        reply.code = 0x4000 | 170;
        return reply;
    };
    EqAdr a = address("TEST", "SCRIPT", "DEV1", "STATIC");
    MonitorPtr m = add(a);
    records_.push_back(record(kosp::FMT_FLOAT, 1));
    ServerConnection* r = records_.back().get();
    EqData out;
    ASSERT_EQ(refresh(a, m, r, 0.1f, &out), 2) << out.get_string();
    ASSERT_TRUE(waitFor([&] { return delivered_.calls >= 1; }));
    EXPECT_EQ(delivered_.last, 2.5);
    EXPECT_EQ(delivered_.last_error, 0);
    // What the delivery's close does (here by hand: the test's channel has
    // no connection): the link is closed without the bridge mutex, which
    // this thread holds as a connection's call would; the buffer stays,
    // the library may still write the link's output after its callback.
    const std::uint8_t* buffer = r->kosp_buffer.get();
    {
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        kosp_disconnect(r, 1);
    }
    EXPECT_EQ(r->kosp_attached, 0);
    EXPECT_EQ(r->kosp_link_id, -1);
    EXPECT_EQ(r->kosp_buffer.get(), buffer);
    // The connection's own close lets the buffer go.
    kosp_disconnect(r, 0);
    EXPECT_FALSE(r->kosp_buffer);
}

TEST_F(Monitors, RefusedAttaches)
{
    EqData out;
    // A structure has no monitor buffer size: error 3 at once.
    EqAdr settings = address("DEMO", "DEMO", "DEV1", "SETTINGS");
    MonitorPtr m = add(settings);
    records_.push_back(record(kosp::FMT_STRUCT, 1));
    EXPECT_EQ(refresh(settings, m, records_.back().get(), 0.1f, &out), 1);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_TYPE);
    EXPECT_FALSE(records_.back()->kosp_buffer);

    // A server nobody knows: the attach fails with the link error's text and
    // leaves no buffer.
    EqAdr nowhere = address("NOCTX", "NOSRV", "DEV1", "COUNTER");
    records_.push_back(record(kosp::FMT_INT32, 1));
    ServerConnection* r = records_.back().get();
    EXPECT_EQ(refresh(nowhere, m, r, 0.1f, &out), 1);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_MONITOR);
    EXPECT_FALSE(out.get_string().empty());
    EXPECT_FALSE(r->kosp_buffer);
    EXPECT_EQ(r->kosp_attached, 0);
    EXPECT_EQ(r->kosp_link_id, -1);
}

// A delivery on the kosp cycle thread that holds the last reference to a
// monitor, whose channel holds the last one to its connection: it lets go
// of it while another connection's call holds the bridge mutex and waits
// for the cycle thread. The monitor's link to a server that never answers
// delivers "link timeout" from the cycle's own pass (the pass that receives
// every answer); the other connection reads the demo server.
struct HeldDelivery {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool released = false;
};

void hold_on_cycle_thread(EqData*, void* user)
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    auto* h = static_cast<HeldDelivery*>(user);
    std::unique_lock<std::mutex> lock(h->lock);
    if (!h->armed || std::string(name) != "tcycler") return;
    h->armed = false;
    h->holding = true;
    h->changed.notify_all();
    h->changed.wait_for(lock, std::chrono::seconds(30), [&] { return h->released; });
}

TEST_F(Monitors, ADeliveryEndingItsMonitorHoldsUpNoCall)
{
    script_ = [](const ScriptedServer::Request& r, int) {
        if ((r.mode & 7) == kosp::XF_SINGLE) return ScriptedServer::data<float>(kosp::FMT_FLOAT, {1.5f});
        ScriptedServer::Reply silent;
        silent.silent = true;
        return silent;
    };
    auto timeouts = std::make_shared<KospTimeouts>();
    timeouts->get_timeout_ms = timeouts->max_timeout_ms = 20000;
    SyncClient::Timing timing;
    timing.call_timeout = std::chrono::seconds(30);
    auto connection = [&](const char* facility, const char* server) {
        ENSinfo info;
        info.facility = facility;
        info.device = info.server = server;
        info.host = "127.0.0.1";
        info.protocol = KOSP;
        return std::make_shared<SyncClient>(timeouts, nullptr, info, timing);
    };
    auto monitor_of = [](const EqAdr& a, const std::shared_ptr<SyncClient>& client) {
        MonitorPtr m = client_get()->add_new_monitor(a, {{"", client}}).second;
        m->channels.front().value = std::make_unique<EqData>();
        m->rate = 0.1f;
        m->flags = monitor_flags::fast;
        return m;
    };

    // Outlives the test: a failed test leaves the monitor in the table.
    static HeldDelivery held;
    EqAdr silent = address("TEST", "SCRIPT", "DEV1", "SILENT");
    auto closing = connection("TEST", "SCRIPT");
    std::weak_ptr<SyncClient> closing_watch = closing;
    MonitorPtr closed = monitor_of(silent, closing);
    closed->callback = hold_on_cycle_thread;
    closed->user_data = &held;
    ASSERT_EQ(closing->refresh(silent, closed, 0), 1);

    EqAdr counter = address("DEMO", "DEMO", "DEV1", "COUNTER");
    auto reading = connection("DEMO", "DEMO");
    MonitorPtr read = monitor_of(counter, reading);
    monitors_.push_back(read);
    EqData in, out;
    ASSERT_EQ(reading->get(counter, in, out, read, 0), 1) << out.get_string();

    // The first "link timeout" already reaches the callback.
    {
        std::lock_guard<Monitor> lock(*closed);
        closed->link_timeouts = 6;
    }
    {
        std::unique_lock<std::mutex> lock(held.lock);
        held.armed = true;
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.holding; }));
    }
    // The resolver lets go of the monitor and of its connection: the
    // delivery holds the last reference.
    client_get()->rem_monitor(closed.get());
    closed.reset();
    closing.reset();

    int result = 0;
    std::thread call([&] { result = reading->get(counter, in, out, read, 0); });
    // The call holds the bridge mutex while it waits for its answer.
    const bool in_flight = waitFor([] {
        if (!kosp_bridge_mutex().try_lock()) return true;
        kosp_bridge_mutex().unlock();
        return false;
    });
    {
        std::lock_guard<std::mutex> lock(held.lock);
        held.released = true;
        held.changed.notify_all();
    }
    call.join();
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.error(), 0) << out.get_string();
    // The closed monitor's connection ends all the same.
    EXPECT_TRUE(waitFor([&] { return closing_watch.expired(); }));
}

// Monitors attaching, delivering and closing from several threads at once.
TEST_F(Monitors, AttachDeliverAndCloseFromSeveralThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        EqAdr a = address("DEMO", "DEMO", ("DEV" + std::to_string(t)).c_str(), "COUNTER");
        MonitorPtr m = add(a);
        threads.emplace_back([this, a, m, &failures]() mutable {
            for (int round = 0; round < 5; ++round) {
                auto r = record(kosp::FMT_INT32, 1);
                EqData request, out;
                if (kosp_refresh(&a, &request, &out, m.get(), r.get(), &m->channels.front(), 0.1f) != 2) ++failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kosp_disconnect(r.get(), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(delivered_.calls, 0);
}

}  // namespace
