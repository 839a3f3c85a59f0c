// The administrative stock properties of a running kospdemo: what the server
// is, who may write to it, its logs and files, its contracts and clients.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "kosp/runtime/errors.h"
#include "stock_admin_support.h"

using namespace kosp;
using namespace kosp::test;

namespace {

TEST_F(StockAdminTest, TimeTextsAndNumbers)
{
    auto seconds = ask(call("SRVSTARTTIME", 1, FMT_INT32));
    ASSERT_EQ(seconds.h.compCode, 0);
    // Widened to time_t because ctime_r takes a pointer to one; the answer carries 32 bits.
    const time_t start = int32At(seconds.data, 0);
    // Rules out an uptime or a zero: a thousand million seconds after the epoch falls in 2001.
    EXPECT_GT(start, 1000000000);
    char full[32];
    ctime_r(&start, full);
    // ctime_r gives 24 characters and a newline, as in "Thu Jan  1 00:00:00 1970". Zeroing index
    // 24 drops the newline; 15 characters from index 4 give "Jan  1 00:00:00", the short form.
    full[24] = 0;
    struct Case {
        int size;
        int format;
        int code;
        std::string text;
    };
    // The size picks the form: 16 or 24 characters get the short text of 15, and 32 get the full
    // 24. Ten characters cannot hold even the short one and are refused with 23; a float is
    // refused with 2.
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
        if (k.code == 0) {
            // The width is held to the data received, so a shorter answer is not read past its
            // end.
            EXPECT_EQ(textAt(b.data, 0, std::min<size_t>(b.data.size(), 32)), k.text);
        }
    }
    // The demo module's baseline is its start; SRVPID is the process.
    auto pid = ask(call("SRVPID", 1, FMT_INT32));
    ASSERT_EQ(pid.h.compCode, 0);
    EXPECT_GT(int32At(pid.data, 0), 0);
    // The process id is a single value; asking for two is refused rather than padded.
    EXPECT_EQ(code(call("SRVPID", 2, FMT_INT32)), 73);
}

TEST_F(StockAdminTest, CountersSettingsAndTexts)
{
    auto stats = ask(call("SRVSTATS", 16, FMT_INT32));
    ASSERT_EQ(stats.h.compCode, 0);
    // 16 int32 values make 64 bytes. Elements 11 to 15 are expected to be 0, so a new counter put
    // there has to change this test too.
    ASSERT_EQ(stats.data.size(), 64u);
    for (int i = 11; i < 16; ++i) EXPECT_EQ(int32At(stats.data, 4 * i), 0) << i;
    EXPECT_EQ(code(call("SRVSTATS", 16, FMT_FLOAT)), 2);

    auto settings = ask(call("SRVSETTINGS", 128, FMT_STRUCT, "DEV0", "SrvSetQy"));
    ASSERT_EQ(settings.h.compCode, 0);
    ASSERT_EQ(settings.data.size(), 128u);
    EXPECT_GT(int32At(settings.data, 0), 0);          // work area
    EXPECT_GT(int32At(settings.data, 3 * 4), 0);      // contract table capacity
    // The last of the 32 values, at byte 124.
    EXPECT_EQ(int32At(settings.data, 31 * 4), 0);
    // The size fits, so the refusal with 62 comes from the structure tag alone.
    EXPECT_EQ(code(call("SRVSETTINGS", 128, FMT_STRUCT, "DEV0", "CTQSr4")), 62);

    // The error code travels as the input of a read, and the answer is its text. The same input
    // with write access is refused with 73 below.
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
    // The directory depends on where the test was started, so it is enough that a text comes back.
    EXPECT_NE(textAt(cwd.data, 0, cwd.data.size()), "");
    EXPECT_EQ(code(call("SRVDESC", 64, FMT_NAME64)), 2);
}

TEST_F(StockAdminTest, ErrorTextsGoOutAsTheirFirstBytes)
{
    // A char answer of n characters carries the code's first n bytes: a
    // text that fills them comes without a terminator, a shorter one with
    // zeros after it. Up to 32 characters the short text, beyond the long.
    const std::string longText = errLongMsg[77];
    // Makes sure that the cuts at 64 and 100 below really shorten the text. With a shorter message
    // the expected bytes would lack the zeros that fill the answer.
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
        // Compares all the bytes, zeros included, which a comparison as text would miss: "access
        // denied" has 13 characters, followed by 19 zeros up to 32.
        EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), c.bytes) << c.code << " " << c.size;
    }
}

TEST_F(StockAdminTest, AddressesAndAliases)
{
    auto own = ask(call("SRVADDR", 5, FMT_NAME32));
    ASSERT_EQ(own.h.compCode, 0);
    // The answer is a row of 32-byte names, and the server's own name is the second, at byte 32.
    EXPECT_EQ(textAt(own.data, 32, 32), "DEMOFEC");

    // Aliases come in pairs of a name and its alias, so a single name is refused with 23 and
    // nothing is added.
    EXPECT_EQ(code(writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"COUNTER"}))), 23);
    EXPECT_EQ(code(writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"COUNTER", "CNT"}))), 0);
    // Three names: one whole entry, the odd element stays empty.
    auto list = ask(call("SRVALIASLIST", 3, FMT_NAME64));
    ASSERT_EQ(list.h.compCode, 0);
    ASSERT_EQ(list.data.size(), 2u * 64);
    EXPECT_EQ(textAt(list.data, 0, 64), "COUNTER");
    EXPECT_EQ(textAt(list.data, 64, 64), "CNT");
    // The edit also reaches alias.csv in the server's home and does not stay in memory alone.
    std::ifstream file(dir() + "/alias.csv");
    EXPECT_TRUE(file.good());
    // A module without a users list takes no users remotely.
    EXPECT_EQ(code(writing(withText(call("ADDUSER", 0, FMT_NULL), "BOB"))), 72);
    Call persistent = writing(withNames(call("ADDALIAS", 0, FMT_NULL), FMT_NAME64, {"TEMPERATURE", "TMP"}));
    // An edit sent as a repeating subscription is refused with 99; it has to be a single call. The
    // lists of users and followers keep the same rule.
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent), 99);
}

// Gives one module its own lists of users and networks and the server its deny and administrator
// lists, so that both kinds can be read and edited.
class StockAccessListTest : public StockAdminTest {
protected:
    void prepareHome() override
    {
        // The directory is made first, because a file cannot be created in one that does not
        // exist. Files in ACCEQM belong to that module, those beside it to the whole server.
        mkdir((dir() + "/ACCEQM").c_str(), 0755);
        test::writeFile(dir() + "/ACCEQM/users.csv", "USER_NAME\nALICE\nOPERATOR\n");
        // The test's own address has to be listed, or its writes to this module would be refused
        // before the user name counts.
        test::writeFile(dir() + "/ACCEQM/ipnets.csv", "SUBNET\n127.0.0.1\n10.1.2.0/24\n");
        test::writeFile(dir() + "/denyuser.csv", "USER_NAME\nMALLORY\n");
        test::writeFile(dir() + "/denyip.csv", "SUBNET\n10.9.9.9\n");
        test::writeFile(dir() + "/admins.csv", "USERS\nALICE\n");
    }
    // Points a call at the module with lists. Calls sent without it go to the default module,
    // which has none, or ask for the server's own lists.
    Call on(Call c)
    {
        c.eqm = "ACCEQM";
        c.device = "OPEN";
        return c;
    }
    // Cuts the answer into fields of width bytes and drops an incomplete last one: 40 bytes at
    // width 16 give two names. Comparing the result also checks that the answer is not padded to
    // the size asked.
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
    // The edit goes out as ALICE, who is in the module's users list and in admins.csv. The lists
    // themselves are read back below under the default user.
    ASSERT_EQ(code(add, "ALICE"), 0);
    EXPECT_EQ(names(ask(on(call("USERS", 10, FMT_NAME16))), 16),
              (V{"ALICE", "OPERATOR", "BOB", "A_VERY_LONG_USER"}));
    auto n = ask(on(call("NUSERS", 1, FMT_INT32)));
    ASSERT_EQ(n.h.compCode, 0);
    // The two names from the file and the two just added.
    EXPECT_EQ(int32At(n.data, 0), 4);
    auto del = ask(on(writing(withText(call("DELUSER", 0, FMT_NULL), "BOB"))), "ALICE");
    ASSERT_EQ(del.h.compCode & 0xfff, 0) << textAt(del.data, 0, del.data.size());
    // The removal takes out the one name and keeps the order of the rest.
    EXPECT_EQ(names(ask(on(call("USERS", 10, FMT_NAME16))), 16), (V{"ALICE", "OPERATOR", "A_VERY_LONG_USER"}));
    Call persistent = on(writing(withText(call("DELUSER", 0, FMT_NULL), "OPERATOR")));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent, "ALICE"), 99);

    // Sent without on(), since these two lists are kept for the server and not for a module.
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
    // Two networks are left of three. The first byte is the low one of the int16, which is enough
    // for so small a count.
    EXPECT_EQ(n.data[0], 2);
    // Being an administrator does not help here: a module without a list takes no entries remotely
    // and answers 72. The next call goes to the right module but lacks write access, which gives
    // 73.
    EXPECT_EQ(code(writing(withText(call("ADDIPNET", 0, FMT_NULL), "10.4.0.0/16")), "ALICE"), 72);
    EXPECT_EQ(code(on(withText(call("ADDIPNET", 0, FMT_NULL), "10.4.0.0/16")), "ALICE"), 73);

    EXPECT_EQ(names(ask(call("DENIEDNETS", 4, FMT_NAME64)), 64), (V{"10.9.9.9"}));
    EXPECT_EQ(code(call("DENIEDNETS", 64, FMT_CHAR)), 2);
    EXPECT_EQ(code(call("IPXNETS", 4, FMT_NAME16)), 107);
    EXPECT_EQ(code(call("NIPXNETS", 1, FMT_INT16)), 107);
}

TEST_F(StockAdminTest, LogFilesReadByTheRule)
{
    // Put there by the test so that a second file exists, besides the server's own log, for the
    // default read rule to allow.
    test::writeFile(dir() + "/error.log", "an error\n");
    auto text = ask(fileCall("SRVLOGFILE", "fec.log", 32000, FMT_CHAR));
    ASSERT_EQ(text.h.compCode & 0xfff, 0);
    const std::string log = textAt(text.data, 0, text.data.size());
    EXPECT_NE(log.find("kosp"), std::string::npos) << log.substr(0, 200);
    auto length = ask(fileCall("SRVLOGFILE", "fec.log", 1, FMT_INT32));
    ASSERT_EQ(length.h.compCode & 0xfff, 0);
    // The same file asked as one int32 gives its length. The log may have grown since the text was
    // read, so the length may be larger.
    EXPECT_GE(int32At(length.data, 0), static_cast<int32_t>(log.size()));
    // By default the files of the server's directories are read and listed,
    // none outside them.
    EXPECT_EQ(code(fileCall("SRVLOGFILE", "error.log", 100, FMT_CHAR)), 0);
    // The name climbs out of the server's directory and is refused with 72, whether or not such a
    // file exists.
    EXPECT_EQ(code(fileCall("SRVLOGFILE", "../fec.log", 100, FMT_CHAR)), 72);
    EXPECT_EQ(code(fileCall("SRVLOGFILES", "", 8, FMT_NAME64)), 0);
    EXPECT_EQ(code(call("SRVBINFILE", 100, FMT_BYTE, "#1")), 141);
    // Writes of files are closed by default.
    EXPECT_EQ(code(writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "note.txt"), "hello"))), 72);
    // The refusal must also leave nothing on disk, not even an empty file.
    EXPECT_FALSE(std::ifstream(dir() + "/note.txt").good());

    auto depth = ask(call("LOGDEPTH", 1, FMT_INT16));
    EXPECT_EQ(depth.h.compCode, 0);
    EXPECT_EQ(code(withInt32(call("LOGDEPTH", 1, FMT_INT16), 5)), 73);   // input without WRITE
}

// A demo alone: no failover role, no links of its own, no device groups.
TEST_F(StockAdminTest, FailoverStateLinksAndGroupsOfAPlainDemo)
{
    // Each row is one read and its expected outcome. Code 0 with 0 elements means that the
    // property is served but has nothing to list, unlike a refusal such as 73 for 100 bytes, less
    // than one record of 276.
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
        if (k.code == 0) {
            // The element count is compared for accepted reads alone, since a refusal may carry a
            // text as its data.
            EXPECT_EQ(b.h.sizeElements, k.elements);
        }
    }
    EXPECT_EQ(int32At(ask(call("FAILOVERSTATE", 1, FMT_INT32)).data, 0), 0);
}

TEST_F(StockAdminTest, RemoteControlClosedByDefault)
{
    EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), 3))), 92);
    // An input of -1 is refused with 37 although remote control is closed, while a call without
    // input gets 92: the input is judged before the permission.
    EXPECT_EQ(code(writing(withInt32(call("SRVRESET", 0, FMT_NULL), -1))), 37);
    EXPECT_EQ(code(writing(call("SRVRESET", 0, FMT_NULL))), 92);
    EXPECT_EQ(code(writing(call("SRVINIT", 0, FMT_NULL))), 92);
    // The refused exit must not have been logged as one. That the calls after it are answered
    // shows the server still runs.
    EXPECT_EQ(readAll(dir() + "/fec.log").find("remote exit"), std::string::npos);
    // The idle state of a module is read and set remotely.
    Call idle = writing(withInt32(call("SRVIDLE", 1, FMT_INT32), 1));
    auto set = ask(idle);
    ASSERT_EQ(set.h.compCode, 0);
    // The answer to the write carries the new state, so no second read is needed.
    EXPECT_EQ(int32At(set.data, 0), 1);
}

TEST_F(StockAdminTest, ContractsClientsAndFollowers)
{
    // 20 subscriptions of one client: 20 active contracts besides the queries.
    test::UdpClient subscriber;
    std::vector<Call> subscriptions;
    const char* properties[] = {"TEMPERATURE", "COUNTER", "DEVNAME", "SETPOINT", "WAVEFORM"};
    // i % 5 picks the property and i / 5 the device, so i = 7 subscribes COUNTER on DEV1. All 20
    // pairs differ, which keeps them from sharing a contract.
    for (int i = 0; i < 20; ++i) {
        Call c = call(properties[i % 5], 1, i % 5 == 2 ? FMT_NAME64 : (i % 5 == 1 ? FMT_INT32 : FMT_FLOAT),
                      ("DEV" + std::to_string(i / 5)).c_str());
        // SETPOINT is asked as a double and replaces the float chosen above.
        if (i % 5 == 3) c.formatOut = FMT_DOUBLE;
        c.mode = XF_TIMER;
        c.interval = 1000;
        c.id = i + 1;
        subscriber.send(server.udpPort(), test::requestPacket(7, {c}, "WATCHER"));
        // Waiting for the first delivery makes sure that each contract exists before the next is
        // asked and before the table is read.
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
    // This layout has a shorter name field than CTQSr4, so the module name sits at byte 48 instead
    // of 128.
    EXPECT_EQ(textAt(older.data, 48, 8), "DEMEQM");
    EXPECT_EQ(code(call("CONTRACTS", 100, FMT_STRUCT, "DEV0", "CTQSr4")), 23);

    EXPECT_EQ(code(call("CLIENTS", 760, FMT_STRUCT, "DEV0", "NOSUCH")), 62);
    auto clients = ask(call("CLIENTS", 760, FMT_STRUCT, "DEV0", "ClnInfoQS"));
    ASSERT_EQ(clients.h.compCode, 0);
    bool watcher = false;
    // Records are 76 bytes long, 10 of them in the 760 asked, with the user name at 0 and the
    // address at 16. Other clients may be listed too, so the one wanted is searched for.
    for (size_t i = 0; i + 76 <= clients.data.size(); i += 76)
        if (textAt(clients.data, i, 16) == "WATCHER") {
            watcher = true;
            EXPECT_EQ(textAt(clients.data, i + 16, 40), "127.0.0.1");
        }
    EXPECT_TRUE(watcher);

    auto activity = ask(call("ACTIVITY", 68, FMT_STRUCT, "DEV0", "AQS"));
    ASSERT_EQ(activity.h.compCode, 0);
    EXPECT_EQ(textAt(activity.data, 0, 16), "DEMOFEC");
    // Joins bytes 34 and 35, low byte first, into an int16. The count is at least 20 and not
    // exactly 20 because the queries can add contracts of their own.
    EXPECT_GE(activity.data.size() >= 36 ? static_cast<int16_t>(activity.data[34] | activity.data[35] << 8) : 0, 20);

    // Followers: added, listed, removed with "-name".
    auto followers = [&] {
        std::vector<std::string> v;
        auto b = ask(call("FOLLOWERS", 64, FMT_NAME64));
        for (size_t i = 0; i + 64 <= b.data.size(); i += 64) v.push_back(textAt(b.data, i, 64));
        return v;
    };
    ASSERT_EQ(code(writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"OBSERVER"}))), 0);
    // The list is fetched again after each edit and searched, so followers that were there before
    // do not disturb the check.
    auto listed = followers();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "OBSERVER"), listed.end());
    // A leading minus turns the same write into a removal.
    ASSERT_EQ(code(writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"-OBSERVER"}))), 0);
    listed = followers();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "OBSERVER"), listed.end());
    Call persistent = writing(withNames(call("FOLLOWERS", 0, FMT_NULL), FMT_NAME64, {"LATECOMER"}));
    persistent.mode = XF_TIMER;
    EXPECT_EQ(code(persistent), 99);
}

TEST_F(StockAdminTest, MessagesFromOthersAreOnlyLogged)
{
    // A message without text is refused with 73, so the calls below bring one.
    EXPECT_EQ(code(call("MESSAGE", 0, FMT_NULL)), 73);
    Call inUse = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.1"));
    // Accepted with 0, yet calling oneself "ENS" does not make the sender the name server: the
    // packet comes from another address.
    EXPECT_EQ(askFrom("127.0.0.3", inUse, "ENS"), 0);   // not from the name server
    // Any answer at all shows that the server did not shut down over the claim that its name is
    // taken.
    EXPECT_EQ(code(call("SRVPID", 1, FMT_INT32)), 0);
    EXPECT_NE(readAll(dir() + "/fec.log").find("DEMOFEC in use by 10.0.0.1"), std::string::npos);
}

} // namespace
