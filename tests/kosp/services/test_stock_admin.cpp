// The administrative stock properties of a running kospdemo: what the server
// is, who may write to it, its logs and files and its remote control.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "kosp/runtime/errors.h"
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
    // Answers larger than one datagram, over TCP.
    test::Block askTcp(const Call& call)
    {
        test::TcpClient tcp(server.tcpPort());
        tcp.send(test::requestPacket(7, {call}));
        std::vector<char> answer = tcp.receive(test::kAnswerBoundMs);
        auto blocks = test::parseResponse7(answer);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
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

TEST_F(StockAdminTest, ErrorTextsGoOutAsTheirFirstBytes)
{
    // A char answer of n characters carries the code's first n bytes: a
    // text that fills them comes without a terminator, a shorter one with
    // zeros after it. Up to 32 characters the short text, beyond the long.
    const std::string longText = errLongMsg[77];
    ASSERT_GT(longText.size(), 100u);
    struct Case { int code; int size; std::string bytes; };
    const Case cases[] = {
        {105, 6, "access"},
        {105, 32, std::string("access denied") + std::string(19, '\0')},
        {77, 64, longText.substr(0, 64)},
        {77, 100, longText.substr(0, 100)},
    };
    for (const Case& c : cases) {
        auto answer = ask(withInt32(call("SRVERRORTEXT", c.size, FMT_CHAR), c.code));
        ASSERT_EQ(answer.h.compCode, 0) << c.size;
        EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), c.bytes) << c.code << " " << c.size;
    }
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
    // A module without a users list takes no users remotely.
    EXPECT_EQ(code(writing(withText(call("ADDUSER", 0, FMT_NULL), "BOB"))), 72);
    Call persistent = writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"TEMPERATURE", "TMP"}));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent), 99);
}

class StockAccessListTest : public StockAdminTest {
protected:
    void prepareHome() override
    {
        mkdir((dir() + "/ACCEQM").c_str(), 0755);
        test::writeFile(dir() + "/ACCEQM/users.csv", "USER_NAME\nALICE\nOPERATOR\n");
        test::writeFile(dir() + "/ACCEQM/ipnets.csv", "SUBNET\n127.0.0.1\n10.1.2.0/24\n");
        test::writeFile(dir() + "/denyuser.csv", "USER_NAME\nMALLORY\n");
        test::writeFile(dir() + "/denyip.csv", "SUBNET\n10.9.9.9\n");
        test::writeFile(dir() + "/admins.csv", "USERS\nALICE\n");
    }
    Call on(Call c)
    {
        c.eqm = "ACCEQM";
        c.device = "OPEN";
        return c;
    }
    std::vector<std::string> names(const test::Block& b, size_t width)
    {
        std::vector<std::string> v;
        for (size_t i = 0; i + width <= b.data.size(); i += width) v.push_back(textAt(b.data, i, width));
        return v;
    }
};

// The module also lists networks: a users edit must keep them, or the
// caller's next write would be refused by address.
TEST_F(StockAccessListTest, UsersAreListedAndEdited)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(names(ask(on(call("USERS", 10, FMT_NAME16)), "ALICE"), 16), (V{"ALICE", "OPERATOR"}));
    EXPECT_EQ(code(on(call("USERS", 10, FMT_NAME32))), 2);
    EXPECT_EQ(code(on(call("USERS", 0, FMT_NAME16))), 73);
    // NAME32 names are cut to their first 16 characters.
    Call add = on(writing(withNames(call("ADDUSER", 0, FMT_NULL), FMT_NAME32, {"BOB", "A_VERY_LONG_USER_NAME"})));
    ASSERT_EQ(code(add, "ALICE"), 0);
    EXPECT_EQ(names(ask(on(call("USERS", 10, FMT_NAME16))), 16),
              (V{"ALICE", "OPERATOR", "BOB", "A_VERY_LONG_USER"}));
    auto n = ask(on(call("NUSERS", 1, FMT_INT32)));
    ASSERT_EQ(n.h.compCode, 0);
    EXPECT_EQ(int32At(n.data, 0), 4);
    auto del = ask(on(writing(withText(call("DELUSER", 0, FMT_NULL), "BOB"))), "ALICE");
    ASSERT_EQ(del.h.compCode & 0xfff, 0) << textAt(del.data, 0, del.data.size());
    EXPECT_EQ(names(ask(on(call("USERS", 10, FMT_NAME16))), 16), (V{"ALICE", "OPERATOR", "A_VERY_LONG_USER"}));
    Call persistent = on(writing(withText(call("DELUSER", 0, FMT_NULL), "OPERATOR")));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent, "ALICE"), 99);

    EXPECT_EQ(names(ask(call("DENIEDUSERS", 4, FMT_NAME16)), 16), (V{"MALLORY"}));
    EXPECT_EQ(names(ask(call("SRVADMINS", 4, FMT_NAME16)), 16), (V{"ALICE"}));
}

TEST_F(StockAccessListTest, NetworksAreListedAndEdited)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(names(ask(on(call("IPNETS", 8, FMT_NAME32))), 32), (V{"127.0.0.1", "10.1.2.0/24"}));
    // Char output: the first network, within the output.
    auto first = ask(on(call("IPNETS", 6, FMT_CHAR)));
    ASSERT_EQ(first.h.compCode, 0);
    EXPECT_EQ(textAt(first.data, 0, 6), "127.0.");
    // A char input ends at its first blank.
    ASSERT_EQ(code(on(writing(withText(call("ADDIPNET", 0, FMT_NULL), "10.3.0.0/16 rest"))), "ALICE"), 0);
    EXPECT_EQ(names(ask(on(call("IPNETS", 8, FMT_NAME32))), 32), (V{"127.0.0.1", "10.1.2.0/24", "10.3.0.0/16"}));
    ASSERT_EQ(code(on(writing(withNames(call("DELIPNET", 0, FMT_NULL), FMT_NAME16, {"10.1.2.0/24"}))), "ALICE"), 0);
    auto n = ask(on(call("NIPNETS", 1, FMT_INT16)));
    ASSERT_EQ(n.h.compCode, 0);
    ASSERT_EQ(n.data.size(), 2u);
    EXPECT_EQ(n.data[0], 2);
    EXPECT_EQ(code(writing(withText(call("ADDIPNET", 0, FMT_NULL), "10.4.0.0/16")), "ALICE"), 72);
    EXPECT_EQ(code(on(withText(call("ADDIPNET", 0, FMT_NULL), "10.4.0.0/16")), "ALICE"), 73);

    EXPECT_EQ(names(ask(call("DENIEDNETS", 4, FMT_NAME64)), 64), (V{"10.9.9.9"}));
    EXPECT_EQ(code(call("DENIEDNETS", 64, FMT_CHAR)), 2);
    EXPECT_EQ(code(call("IPXNETS", 4, FMT_NAME16)), 107);
    EXPECT_EQ(code(call("NIPXNETS", 1, FMT_INT16)), 107);
}

std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Call fileCall(const char* property, const char* name, int size, int format)
{
    Call c = call(property, size, format);
    return withText(c, name);
}

TEST_F(StockAdminTest, LogFilesReadByTheRule)
{
    test::writeFile(dir() + "/error.log", "an error\n");
    auto text = ask(fileCall("SRVLOGFILE", "fec.log", 32000, FMT_CHAR));
    ASSERT_EQ(text.h.compCode & 0xfff, 0);
    const std::string log = textAt(text.data, 0, text.data.size());
    EXPECT_NE(log.find("kosp"), std::string::npos) << log.substr(0, 200);
    auto length = ask(fileCall("SRVLOGFILE", "fec.log", 1, FMT_INT32));
    ASSERT_EQ(length.h.compCode & 0xfff, 0);
    EXPECT_GE(int32At(length.data, 0), static_cast<int32_t>(log.size()));
    // Only "fec.log" while the rule is not set.
    EXPECT_EQ(code(fileCall("SRVLOGFILE", "error.log", 100, FMT_CHAR)), 72);
    EXPECT_EQ(code(fileCall("SRVLOGFILE", "../fec.log", 100, FMT_CHAR)), 72);
    EXPECT_EQ(code(fileCall("SRVLOGFILES", "", 8, FMT_NAME64)), 72);
    EXPECT_EQ(code(call("SRVBINFILE", 100, FMT_BYTE, "#1")), 141);
    // Writes of files are closed by default.
    EXPECT_EQ(code(writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "note.txt"), "hello"))), 72);
    EXPECT_FALSE(std::ifstream(dir() + "/note.txt").good());

    auto depth = ask(call("LOGDEPTH", 1, FMT_INT16));
    EXPECT_EQ(depth.h.compCode, 0);
    EXPECT_EQ(code(withInt32(call("LOGDEPTH", 1, FMT_INT16), 5)), 73);   // input without WRITE
}

// A demo alone: no failover role, no links of its own, no device groups.
TEST_F(StockAdminTest, FailoverStateLinksAndGroupsOfAPlainDemo)
{
    struct Case {
        const char* property;
        const char* device;
        int size;
        int format;
        const char* tag;
        int code;
        int elements;   // the answer's element count
    } cases[] = {
        {"FAILOVERSTATE", "DEV0", 1, FMT_INT32, "", 0, 1},
        {"FAILOVERSTATE", "DEV0", 2, FMT_INT32, "", 73, 0},
        {"CONNECTIONS", "DEV0", 4 * 276, FMT_STRUCT, "CONTBLr4", 0, 0},
        {"CONNECTIONS", "DEV0", 100, FMT_STRUCT, "CONTBLr4", 73, 0},
        {"CONNECTIONS", "DEV0", 4, FMT_INT32, "", 2, 0},
        {"DEVGROUPS", "DEV0", 4, FMT_NAME64, "", 0, 0},
        {"DEVGROUP.MEMBERS", "PAIR", 4, FMT_NAME64, "", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.property) + " size " + std::to_string(k.size));
        const test::Block b = ask(call(k.property, k.size, k.format, k.device, k.tag));
        ASSERT_EQ(b.h.compCode & 0xfff, k.code) << textAt(b.data, 0, b.data.size());
        if (k.code == 0) EXPECT_EQ(b.h.sizeElements, k.elements);
    }
    EXPECT_EQ(int32At(ask(call("FAILOVERSTATE", 1, FMT_INT32)).data, 0), 0);
}

TEST_F(StockAdminTest, RemoteControlClosedByDefault)
{
    EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), 3))), 92);
    EXPECT_EQ(code(writing(withInt32(call("SRVRESET", 0, FMT_NULL), -1))), 37);
    EXPECT_EQ(code(writing(call("SRVRESET", 0, FMT_NULL))), 92);
    EXPECT_EQ(code(writing(call("SRVINIT", 0, FMT_NULL))), 92);
    EXPECT_EQ(readAll(dir() + "/fec.log").find("remote exit"), std::string::npos);
    // The idle state of a module is read and set remotely.
    Call idle = writing(withInt32(call("SRVIDLE", 1, FMT_INT32), 1));
    auto set = ask(idle);
    ASSERT_EQ(set.h.compCode, 0);
    EXPECT_EQ(int32At(set.data, 0), 1);
}

// Device regions from the module's rules, device groups (the demo has
// none) and the access lock's owner, as a client reads them.
class StockDeviceAttributeTest : public StockAdminTest {
protected:
    void prepareHome() override
    {
        mkdir((dir() + "/DEMEQM").c_str(), 0755);
        test::writeFile(dir() + "/DEMEQM/regionrules.csv", "PATTERN,REGION,CODE\nDEV0,NORTH,1\n*,SOUTH,2\n");
    }
};

TEST_F(StockDeviceAttributeTest, RegionsGroupsAndTheAccessLockOwner)
{
    struct Case {
        const char* property;
        const char* device;
        int size;
        int format;
        int code;
        std::vector<std::string> names;   // NAME64 answers
        int32_t number;                   // INT32 answers
    } cases[] = {
        {"DEVREGION", "DEV0", 1, FMT_NAME64, 0, {"NORTH"}, 0},
        {"DEVREGION", "DEV1", 1, FMT_NAME64, 0, {"SOUTH"}, 0},
        {"DEVREGION", "DEV0", 1, FMT_INT32, 0, {}, 1},
        {"DEVREGION", "DEV1", 1, FMT_INT32, 0, {}, 2},
        {"DEVREGION", "DEV0", 1, FMT_FLOAT, 2, {}, 0},
        {"DEVGROUPS", "DEV0", 4, FMT_NAME64, 0, {}, 0},
        {"DEVGROUPS", "DEV0", 4, FMT_INT32, 2, {}, 0},
    };
    auto check = [&](const Case& c) {
        SCOPED_TRACE(std::string(c.property) + "/" + c.device + " format " + std::to_string(c.format));
        const test::Block b = ask(call(c.property, c.size, c.format, c.device));
        ASSERT_EQ(b.h.compCode & 0xfff, c.code) << textAt(b.data, 0, b.data.size());
        if (c.code != 0) return;
        if (c.format == FMT_NAME64) {
            std::vector<std::string> got;
            for (size_t i = 0; i + 64 <= b.data.size(); i += 64) got.push_back(textAt(b.data, i, 64));
            EXPECT_EQ(got, c.names);
        } else {
            EXPECT_EQ(int32At(b.data, 0), c.number);
        }
    };
    for (const Case& c : cases) check(c);

    // A region written by its name is read back as its code, also after a
    // restart of the server.
    Call moved = writing(withNames(call("DEVREGION", 0, FMT_NULL, "DEV1"), FMT_NAME64, {"NORTH"}));
    ASSERT_EQ(code(moved), 0);
    check({"DEVREGION", "DEV1", 1, FMT_INT32, 0, {}, 1});
    ASSERT_TRUE(server.restart());
    check({"DEVREGION", "DEV1", 1, FMT_NAME64, 0, {"NORTH"}, 0});

    // Unlocked, the owner is empty; locked, the owner, its address and the
    // time left.
    const test::Block free = ask(call("ACCESSLOCK", 3, FMT_NAME32));
    ASSERT_EQ(free.h.compCode, 0);
    EXPECT_EQ(textAt(free.data, 0, 32), "");
    Call lock = writing(call("ACCESSLOCK", 0, FMT_NULL));
    lock.sizeIn = 2;
    lock.formatIn = FMT_INT32;
    const int32_t take[2] = {1, 30};
    lock.input.assign(reinterpret_cast<const char*>(take), reinterpret_cast<const char*>(take) + 8);
    ASSERT_EQ(code(lock, "ALICE"), 0);
    const test::Block held = ask(call("ACCESSLOCK", 3, FMT_NAME32));
    ASSERT_EQ(held.h.compCode, 0);
    EXPECT_EQ(textAt(held.data, 0, 32), "ALICE");
    EXPECT_EQ(textAt(held.data, 32, 32).rfind("127.0.0.1", 0), 0u) << textAt(held.data, 32, 32);
    EXPECT_NE(textAt(held.data, 64, 32).find(" sec remaining"), std::string::npos) << textAt(held.data, 64, 32);
    EXPECT_EQ(code(call("ACCESSLOCK", 4, FMT_NAME32)), 73);
}

class StockRemoteManagementTest : public StockAdminTest {
protected:
    void prepareHome() override
    {
        test::writeFile(dir() + "/admins.csv", "USERS\nBOSS\n");
        test::writeFile(dir() + "/error.log", "an error\n");
        server.environment.push_back({"FEC_FILES_ALLOW_SCAN", "TRUE"});
    }
};

TEST_F(StockRemoteManagementTest, AdministratorsWriteFilesAndStopTheServer)
{
    // An administrators file enables remote management.
    auto error = ask(fileCall("SRVLOGFILE", "error.log", 100, FMT_CHAR));
    ASSERT_EQ(error.h.compCode & 0xfff, 0);
    EXPECT_EQ(textAt(error.data, 0, error.data.size()).rfind("an error\n", 0), 0u);
    EXPECT_EQ(code(fileCall("SRVLOGFILE", "/etc/hostname", 100, FMT_CHAR)), 72);
    auto list = ask(fileCall("SRVLOGFILES", "", 32, FMT_NAME64));
    ASSERT_EQ(list.h.compCode & 0xfff, 0);
    bool listed = false;
    for (size_t i = 0; i + 64 <= list.data.size(); i += 64) listed = listed || textAt(list.data, i, 64) == "error.log";
    EXPECT_TRUE(listed);

    // Distinct inputs: a caller joining another's identical contract would
    // be answered as its first caller.
    EXPECT_EQ(code(writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "note.txt"), "tester")), "TESTER"), 72);
    EXPECT_EQ(code(writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "note.txt"), "hello")), "BOSS"), 0);
    EXPECT_EQ(readAll(dir() + "/note.txt"), "hello");
    Call away = writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "../away.txt"), "x"));
    EXPECT_EQ(code(away, "BOSS"), 72);

    EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), 4)), "TESTER"), 105);
    EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), 3)), "BOSS"), 0);
    EXPECT_EQ(server.stop(), 3);
    EXPECT_NE(readAll(dir() + "/fec.log").find("remote exit from BOSS"), std::string::npos);
    ASSERT_TRUE(server.restart());
}

// A name of the log directory that flips between a file there and a link
// to a file outside: every read gives the log directory's file or fails,
// never the file the link points to (text, binary and length reads).
TEST_F(StockRemoteManagementTest, ANameSwappedForALinkIsNeverReadThroughIt)
{
    char outside[] = "/tmp/kosp-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string secret = std::string(outside) + "/secret.txt";
    test::writeFile(secret, "SECRET OUTSIDE THE LOG DIRECTORY\n");
    const std::string name = dir() + "/flip.log";
    const std::string inside = "inside\n";
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        const std::string file = dir() + "/flip.file", link = dir() + "/flip.link";
        while (!done.load()) {
            test::writeFile(file, inside);
            std::rename(file.c_str(), name.c_str());
            unlink(link.c_str());
            if (symlink(secret.c_str(), link.c_str()) == 0) std::rename(link.c_str(), name.c_str());
        }
    });
    int leaks = 0, served = 0, reads = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (; reads < 10000 && std::chrono::steady_clock::now() < end; ++reads) {
        test::Block b;
        switch (reads % 3) {
        case 0: b = ask(fileCall("SRVLOGFILE", "flip.log", 200, FMT_CHAR)); break;
        case 1: b = ask(fileCall("SRVBINFILE", "flip.log", 200, FMT_BYTE)); break;
        default: b = ask(fileCall("SRVLOGFILE", "flip.log", 1, FMT_INT32)); break;
        }
        if ((b.h.compCode & 0xfff) != 0) continue;
        ++served;
        const std::string text(b.data.begin(), b.data.end());
        if (reads % 3 == 2) {
            if (int32At(b.data, 0) != static_cast<int32_t>(inside.size())) ++leaks;
        } else if (text.find("SECRET") != std::string::npos) {
            ++leaks;
        }
    }
    done.store(true);
    flipper.join();
    unlink(secret.c_str());
    rmdir(outside);
    EXPECT_EQ(leaks, 0) << "of " << served << " reads served";
    EXPECT_GT(served, 0);
    EXPECT_GT(reads, 1000);
}

// A warm restart and a module's re-initialisation, asked by the
// administrator: the process keeps serving, as itself.
TEST_F(StockRemoteManagementTest, WarmRestartAndInitFromAnAdministrator)
{
    const int32_t pid = int32At(ask(call("SRVPID", 1, FMT_INT32)).data, 0);
    ASSERT_GT(pid, 0);
    struct Case {
        Call call;
        const char* user;
        int code;
    } cases[] = {
        {call("SRVINIT", 0, FMT_NULL), "BOSS", 73},
        {writing(call("SRVINIT", 0, FMT_NULL)), "TESTER", 105},
        {writing(call("SRVINIT", 0, FMT_NULL)), "BOSS", 0},
        {writing(withInt32(call("SRVRESET", 0, FMT_NULL), 0)), "TESTER", 105},
        {withInt32(call("SRVRESET", 0, FMT_NULL), 0), "BOSS", 73},
        {writing(withInt32(call("SRVRESET", 0, FMT_NULL), -1)), "BOSS", 37},
        {writing(withInt32(call("SRVRESET", 0, FMT_NULL), 0)), "BOSS", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.call.property + " from " + k.user);
        const test::Block b = ask(k.call, k.user);
        EXPECT_EQ(b.h.compCode & 0xfff, k.code);
        if (k.code == 105)
            EXPECT_NE(textAt(b.data, 0, b.data.size()).find("is not an administrator"), std::string::npos)
                << textAt(b.data, 0, b.data.size());
    }
    const std::string log = dir() + "/fec.log";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (readAll(log).find("re-initializing FEC") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = readAll(log);
    EXPECT_NE(text.find("remote init from BOSS"), std::string::npos);
    EXPECT_NE(text.find("remote reset from BOSS"), std::string::npos);
    EXPECT_NE(text.find("re-initializing FEC"), std::string::npos);
    EXPECT_EQ(text.find("remote init from TESTER"), std::string::npos);
    // One server cycle serves on through the restart.
    const size_t first = text.find("server cycle thread starting");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("server cycle thread starting", first + 1), std::string::npos) << text;
    // Restarted within the same process, which serves its modules again
    // once the flushed table's five seconds of silence are over.
    const auto counted = [&] {
        const auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {call("COUNTER", 1, FMT_INT32)}), 1, 500);
        const auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
        return !blocks.empty() && blocks[0].h.compCode == 0;
    };
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    bool served = counted();
    while (!served && std::chrono::steady_clock::now() < later) served = counted();
    EXPECT_TRUE(served) << readAll(log);
    EXPECT_EQ(int32At(ask(call("SRVPID", 1, FMT_INT32)).data, 0), pid);
}

TEST_F(StockAdminTest, ContractsClientsAndFollowers)
{
    // 20 subscriptions of one client: 20 active contracts besides the queries.
    test::UdpClient subscriber;
    std::vector<Call> subscriptions;
    const char* properties[] = {"TEMPERATURE", "COUNTER", "DEVNAME", "SETPOINT", "WAVEFORM"};
    for (int i = 0; i < 20; ++i) {
        Call c = call(properties[i % 5], 1, i % 5 == 2 ? FMT_NAME64 : (i % 5 == 1 ? FMT_INT32 : FMT_FLOAT),
                      ("DEV" + std::to_string(i / 5)).c_str());
        if (i % 5 == 3) c.formatOut = FMT_DOUBLE;
        c.mode = XF_TIMER;
        c.interval = 1000;
        c.id = i + 1;
        subscriber.send(server.udpPort(), test::requestPacket(7, {c}, "WATCHER"));
        EXPECT_FALSE(subscriber.receive(test::kAnswerBoundMs).empty()) << i;
    }
    auto records = askTcp(call("CONTRACTS", 2256, FMT_STRUCT, "DEV0", "CTQSr4"));
    ASSERT_EQ(records.h.compCode, 0);
    ASSERT_EQ(records.data.size(), 2256u);
    EXPECT_EQ(textAt(records.data, 0, 64), "TEMPERATURE");
    EXPECT_EQ(textAt(records.data, 128, 8), "DEMEQM");
    EXPECT_EQ(int32At(records.data, 184), 1);   // one client each
    auto older = ask(call("CONTRACTS", 920, FMT_STRUCT, "DEV0", "CONQS"));
    ASSERT_EQ(older.h.compCode, 0);
    ASSERT_EQ(older.data.size(), 920u);
    EXPECT_EQ(textAt(older.data, 0, 32), "TEMPERATURE");
    EXPECT_EQ(textAt(older.data, 48, 8), "DEMEQM");
    EXPECT_EQ(code(call("CONTRACTS", 100, FMT_STRUCT, "DEV0", "CTQSr4")), 23);

    EXPECT_EQ(code(call("CLIENTS", 760, FMT_STRUCT, "DEV0", "NOSUCH")), 62);
    auto clients = ask(call("CLIENTS", 760, FMT_STRUCT, "DEV0", "ClnInfoQS"));
    ASSERT_EQ(clients.h.compCode, 0);
    bool watcher = false;
    for (size_t i = 0; i + 76 <= clients.data.size(); i += 76)
        if (textAt(clients.data, i, 16) == "WATCHER") {
            watcher = true;
            EXPECT_EQ(textAt(clients.data, i + 16, 40), "127.0.0.1");
        }
    EXPECT_TRUE(watcher);

    auto activity = ask(call("ACTIVITY", 68, FMT_STRUCT, "DEV0", "AQS"));
    ASSERT_EQ(activity.h.compCode, 0);
    EXPECT_EQ(textAt(activity.data, 0, 16), "DEMOFEC");
    EXPECT_GE(activity.data.size() >= 36 ? static_cast<int16_t>(activity.data[34] | activity.data[35] << 8) : 0, 20);

    // Followers: added, listed, removed with "-name".
    auto followers = [&] {
        std::vector<std::string> v;
        auto b = ask(call("FOLLOWERS", 64, FMT_NAME64));
        for (size_t i = 0; i + 64 <= b.data.size(); i += 64) v.push_back(textAt(b.data, i, 64));
        return v;
    };
    ASSERT_EQ(code(writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"OBSERVER"}))), 0);
    auto listed = followers();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "OBSERVER"), listed.end());
    ASSERT_EQ(code(writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"-OBSERVER"}))), 0);
    listed = followers();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "OBSERVER"), listed.end());
    Call persistent = writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"LATECOMER"}));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent), 99);
}

TEST_F(StockAdminTest, MessagesFromOthersAreOnlyLogged)
{
    EXPECT_EQ(code(call("MESSAGE", 0, FMT_NULL)), 73);
    Call inUse = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.1"));
    EXPECT_EQ(code(inUse, "ENS"), 0);   // not from a known name server
    EXPECT_EQ(code(call("SRVPID", 1, FMT_INT32)), 0);
    EXPECT_NE(readAll(dir() + "/fec.log").find("DEMOFEC in use by 10.0.0.1"), std::string::npos);
}

// A demo that knows the name server at 127.0.0.2.
class StockNameServerMessageTest : public StockAdminTest {
protected:
    void prepareHome() override { server.environment.push_back({"KOSP_ENS", "127.0.0.2:0"}); }

    // One request sent from a socket bound to the given loopback address.
    int askFrom(const char* address, const Call& c, const char* user)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        const auto packet = test::requestPacket(7, {c}, user);
        const sockaddr_in peer = test::loopbackPeer(server.udpPort());
        sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        const auto answer = test::receiveDatagram(s, test::kAnswerBoundMs);
        close(s);
        auto blocks = test::parseResponse7(answer);
        return blocks.empty() ? -1 : blocks[0].h.compCode & 0xfff;
    }
};

TEST_F(StockNameServerMessageTest, TheNameServerStopsAServerWhoseNameIsInUse)
{
    Call inUse = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.1"));
    EXPECT_EQ(askFrom("127.0.0.3", inUse, "ENS"), 0);
    EXPECT_EQ(code(call("SRVPID", 1, FMT_INT32)), 0);   // still serving
    Call second = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.2"));
    askFrom("127.0.0.2", second, "ENS");
    EXPECT_EQ(server.stop(), 1);
    const std::string log = readAll(dir() + "/fec.log");
    EXPECT_NE(log.find("stopping server process"), std::string::npos);
    ASSERT_TRUE(server.restart());
}

} // namespace
