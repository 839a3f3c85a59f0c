// The bridge's start, stop and link calls against the demo server process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/formats.h"
#include "kosp/server/demo_support.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/naming/monitor.h"
#include "varim/transport/server_connection.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;

namespace {

class KospLinks : public kosp::test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        setenv("KOSP_STANDALONE", "TRUE", 1);
        setenv("KOSP_HOME", dir().c_str(), 1);
        setenv("KOSP_CACHE", dir().c_str(), 1);
        ASSERT_TRUE(server_.start(dir()));
        kosp::test::writeFile(path("eqpdbase.csv"), "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,DEMO\n");
        kosp::test::writeFile(path("fecaddr.csv"), "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1," +
                                                        std::to_string(server_.udpPort() - 9003) + "\n");
        kosp_init();
        monitor_.channels.emplace_back();
        monitor_.channels.back().value = std::make_unique<EqData>();
    }
    void TearDown() override
    {
        kosp_fini();
        if (running_) {
            EXPECT_EQ(server_.stop(), 0);
        }
        unsetenv("KOSP_STANDALONE");
        unsetenv("KOSP_HOME");
        unsetenv("KOSP_CACHE");
        ClientTest::TearDown();
    }
    // Learns the property's format on a new connection.
    int connect(const char* property, EqData* result)
    {
        address_ = EqAdr();
        address_.set_facility("DEMO");
        address_.set_device("DEMO");
        address_.set_location("DEV1");
        address_.set_property(property);
        record_ = std::make_unique<ServerConnection>();
        record_->kosp_format = -1;
        record_->kosp_link_id = -1;
        return kosp_connect(&address_, result, &monitor_, &monitor_.channels.back(), record_.get(), 400);
    }
    int get(EqData* out)
    {
        EqData in;
        return kosp_get(&address_, &in, out, &monitor_, record_.get(), 400, 2000);
    }
    int set(EqData* in, EqData* out) { return kosp_set(&address_, in, out, &monitor_, record_.get(), 400); }

    kosp::test::DemoServer server_;
    bool running_ = true;
    Monitor monitor_;
    EqAdr address_;
    std::unique_ptr<ServerConnection> record_;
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
    // No local command socket in this library yet: nothing opens.
    EXPECT_EQ(kosp_debug(1), -1);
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
    EXPECT_EQ(get(&out), 0);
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
    for (int cc : {8, 32, 35, 36, 39, 49, 55, 64, 65, 75, 77, 85, 87, 94, 98, 106, 108, 109, 110, 183})
        EXPECT_EQ(kosp_error(cc), 1) << cc;
    for (int cc : {0, 2, 33, 45, 99, 184}) EXPECT_EQ(kosp_error(cc), 0) << cc;
}
