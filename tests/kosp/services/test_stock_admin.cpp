// The administrative stock properties of a running kospdemo: what the server
// is, who may write to it, its logs and files and its remote control.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"

using namespace kosp;
using kosp::test::Call;

namespace {

Call call(const char* property, int size, int format, const char* device = "DEV0", const char* tag = "")
{
    Call c;
    c.property = property;
    c.device = device;
    c.sizeOut = size;
    c.formatOut = format;
    c.tagOut = tag;
    return c;
}

// Input of count elements of a fixed width, texts cut to the width.
Call withNames(Call c, int format, std::vector<std::string> names)
{
    const size_t width = static_cast<size_t>(GetFormatSize(format));
    c.sizeIn = static_cast<int>(names.size());
    c.formatIn = format;
    c.input.assign(width * names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(c.input.data() + i * width, names[i].data(), std::min(width, names[i].size()));
    return c;
}

Call withText(Call c, const std::string& text)
{
    c.sizeIn = static_cast<int>(text.size());
    c.formatIn = FMT_CHAR;
    c.input.assign(text.begin(), text.end());
    return c;
}

Call withInt32(Call c, int32_t value)
{
    c.sizeIn = 1;
    c.formatIn = FMT_INT32;
    c.input.resize(4);
    std::memcpy(c.input.data(), &value, 4);
    return c;
}

Call writing(Call c)
{
    c.access = ACC_READ | ACC_WRITE;
    return c;
}

int32_t int32At(const std::vector<char>& data, size_t offset)
{
    int32_t v = 0;
    if (data.size() >= offset + 4) std::memcpy(&v, data.data() + offset, 4);
    return v;
}

std::string textAt(const std::vector<char>& data, size_t offset, size_t size)
{
    if (data.size() < offset + size) return "<short>";
    return std::string(data.data() + offset, strnlen(data.data() + offset, size));
}

class StockAdminTest : public test::DemoServerTest {
protected:
    test::Block ask(const Call& call, const char* user = "TESTER")
    {
        auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {call}, user), 1);
        if (answer.empty()) return {};
        auto blocks = test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    int code(const Call& c, const char* user = "TESTER") { return ask(c, user).h.compCode & 0xfff; }
};

TEST_F(StockAdminTest, TimeTextsAndNumbers)
{
    auto seconds = ask(call("SRVSTARTTIME", 1, FMT_INT32));
    ASSERT_EQ(seconds.h.compCode, 0);
    const time_t start = int32At(seconds.data, 0);
    EXPECT_GT(start, 1000000000);
    char full[32];
    ctime_r(&start, full);
    full[24] = 0;
    struct Case {
        int size;
        int format;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {16, FMT_CHAR, 0, std::string(full + 4, 15)},
        {24, FMT_CHAR, 0, std::string(full + 4, 15)},
        {32, FMT_CHAR, 0, std::string(full, 24)},
        {1, FMT_NAME16, 0, std::string(full + 4, 15)},
        {1, FMT_NAME32, 0, std::string(full, 24)},
        {10, FMT_CHAR, 23, ""},
        {1, FMT_FLOAT, 2, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        auto b = ask(call("SRVSTARTTIME", k.size, k.format));
        ASSERT_EQ(b.h.compCode & 0xfff, k.code);
        if (k.code == 0) EXPECT_EQ(textAt(b.data, 0, std::min<size_t>(b.data.size(), 32)), k.text);
    }
    // The demo module's baseline is its start; SRVPID is the process.
    auto pid = ask(call("SRVPID", 1, FMT_INT32));
    ASSERT_EQ(pid.h.compCode, 0);
    EXPECT_GT(int32At(pid.data, 0), 0);
    EXPECT_EQ(code(call("SRVPID", 2, FMT_INT32)), 73);
}

TEST_F(StockAdminTest, CountersSettingsAndTexts)
{
    auto stats = ask(call("SRVSTATS", 16, FMT_INT32));
    ASSERT_EQ(stats.h.compCode, 0);
    ASSERT_EQ(stats.data.size(), 64u);
    for (int i = 11; i < 16; ++i) EXPECT_EQ(int32At(stats.data, 4 * i), 0) << i;
    EXPECT_EQ(code(call("SRVSTATS", 16, FMT_FLOAT)), 2);

    auto settings = ask(call("SRVSETTINGS", 128, FMT_STRUCT, "DEV0", "SrvSetQy"));
    ASSERT_EQ(settings.h.compCode, 0);
    ASSERT_EQ(settings.data.size(), 128u);
    EXPECT_GT(int32At(settings.data, 0), 0);          // work area
    EXPECT_GT(int32At(settings.data, 3 * 4), 0);      // contract table capacity
    EXPECT_EQ(int32At(settings.data, 31 * 4), 0);
    EXPECT_EQ(code(call("SRVSETTINGS", 128, FMT_STRUCT, "DEV0", "CTQSr4")), 62);

    auto denied = ask(withInt32(call("SRVERRORTEXT", 1, FMT_NAME32), 105));
    ASSERT_EQ(denied.h.compCode, 0);
    EXPECT_EQ(textAt(denied.data, 0, 32), "access denied");
    EXPECT_EQ(code(withInt32(call("SRVERRORTEXT", 2, FMT_NAME32), 105)), 23);
    EXPECT_EQ(code(writing(withInt32(call("SRVERRORTEXT", 1, FMT_NAME32), 105))), 73);

    auto os = ask(call("SRVOS", 16, FMT_CHAR));
    ASSERT_EQ(os.h.compCode, 0);
    EXPECT_EQ(textAt(os.data, 0, 16), "MACOS");
    auto version = ask(call("SRVVERSION", 16, FMT_CHAR));
    ASSERT_EQ(version.h.compCode, 0);
    EXPECT_NE(textAt(version.data, 0, 16), "");
    auto cwd = ask(call("SRVCWD", 132, FMT_CHAR));
    ASSERT_EQ(cwd.h.compCode, 0);
    EXPECT_NE(textAt(cwd.data, 0, cwd.data.size()), "");
    EXPECT_EQ(code(call("SRVDESC", 64, FMT_NAME64)), 2);
}

TEST_F(StockAdminTest, AddressesAndAliases)
{
    auto own = ask(call("SRVADDR", 5, FMT_NAME32));
    ASSERT_EQ(own.h.compCode, 0);
    EXPECT_EQ(textAt(own.data, 32, 32), "DEMOFEC");

    EXPECT_EQ(code(writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"COUNTER"}))), 23);
    EXPECT_EQ(code(writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"COUNTER", "CNT"}))), 0);
    // Three names: one whole entry, the odd element stays empty.
    auto list = ask(call("SRVALIASLIST", 3, FMT_NAME64));
    ASSERT_EQ(list.h.compCode, 0);
    ASSERT_EQ(list.data.size(), 2u * 64);
    EXPECT_EQ(textAt(list.data, 0, 64), "COUNTER");
    EXPECT_EQ(textAt(list.data, 64, 64), "CNT");
    std::ifstream file(dir() + "/alias.csv");
    EXPECT_TRUE(file.good());
    Call persistent = writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"TEMPERATURE", "TMP"}));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent), 99);
}

} // namespace
