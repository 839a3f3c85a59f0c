// The remote management of a running kospdemo through its administrative
// stock properties: device attributes and the access lock, administrators
// writing files, stopping and restarting the server, the name server's
// message, and reads of a log name swapped for a link.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stock_admin_support.h"

using namespace kosp;
using namespace kosp::test;

namespace {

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
    // The whole file: a short read gives its end, where the server's own
    // warnings go.
    auto error = ask(fileCall("SRVLOGFILE", "error.log", 32000, FMT_CHAR));
    ASSERT_EQ(error.h.compCode & 0xfff, 0);
    EXPECT_EQ(textAt(error.data, 0, error.data.size()).rfind("an error\n", 0), 0u) << textAt(error.data, 0, error.data.size());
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
    // An exit status is one byte: 256 would stop the server as if cleanly,
    // -1 as 255.
    for (const int32_t outside : {256, -1, 65536})
        EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), outside)), "BOSS"), 37) << outside;
    EXPECT_EQ(code(writing(withInt32(call("SRVEXIT", 0, FMT_NULL), 3)), "BOSS"), 0);
    // The server ends by itself, with the code asked.
    EXPECT_EQ(server.waitExit(kAnswerBoundMs), 3);
    EXPECT_NE(readAll(dir() + "/fec.log").find("remote exit from BOSS"), std::string::npos);
}

// With the rule TRUE a name may lead into a subdirectory of the log
// directory or name a file inside it absolutely; a name that leaves it is
// still refused, and files are still written by plain names only.
TEST_F(StockRemoteManagementTest, NamesInsideTheDirectoriesAreRead)
{
    ASSERT_EQ(mkdir((dir() + "/sub").c_str(), 0755), 0);
    test::writeFile(dir() + "/sub/y.log", "below\n");
    ASSERT_EQ(symlink("/etc", (dir() + "/sub/out").c_str()), 0);
    for (const std::string& name : {std::string("sub/y.log"), std::string("./sub/y.log"), dir() + "/sub/y.log"}) {
        SCOPED_TRACE(name);
        auto text = ask(fileCall("SRVLOGFILE", name.c_str(), 100, FMT_CHAR));
        ASSERT_EQ(text.h.compCode & 0xfff, 0);
        EXPECT_EQ(textAt(text.data, 0, text.data.size()), "below\n");
        auto bytes = ask(fileCall("SRVBINFILE", name.c_str(), 100, FMT_BYTE));
        ASSERT_EQ(bytes.h.compCode & 0xfff, 0);
        EXPECT_EQ(bytes.data.size(), 6u);
    }
    auto listed = ask(fileCall("SRVLOGFILES", "sub", 8, FMT_NAME64));
    ASSERT_EQ(listed.h.compCode & 0xfff, 0);
    bool found = false;
    for (size_t i = 0; i + 64 <= listed.data.size(); i += 64) found = found || textAt(listed.data, i, 64) == "y.log";
    EXPECT_TRUE(found);
    for (const std::string& name : {std::string("sub/../../x"), std::string("sub/out/hostname"), std::string("/etc/hostname")})
        EXPECT_EQ(code(fileCall("SRVLOGFILE", name.c_str(), 100, FMT_CHAR)), 72) << name;
    EXPECT_EQ(code(writing(withText(call("SRVLOGFILE", 0, FMT_NULL, "sub/z.txt"), "x")), "BOSS"), 72);
    EXPECT_FALSE(std::ifstream(dir() + "/sub/z.txt").good());
}

// Reads of the swapped name in every run: 1,000 take a few seconds under the
// sanitizers on a busy machine, 10,000 about a minute, so the run of 10,000
// is a test of its own outside the default run (ctest -C long);
// KOSP_TEST_SWAPPED_NAME_READS sets the count.
constexpr int kSwappedNameReads = 1000;

// A name of the log directory that flips between a file there and a link
// to a file outside: every read gives the log directory's file or fails,
// never the file the link points to (text, binary and length reads).
TEST_F(StockRemoteManagementTest, ANameSwappedForALinkIsNeverReadThroughIt)
{
    const char* wanted = std::getenv("KOSP_TEST_SWAPPED_NAME_READS");
    const int count = wanted != nullptr ? std::atoi(wanted) : kSwappedNameReads;
    ASSERT_GT(count, 0);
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
            // The file stays a moment: on a busy machine a flip that never
            // pauses may leave no read to find it, and none would be served.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            unlink(link.c_str());
            if (symlink(secret.c_str(), link.c_str()) == 0) std::rename(link.c_str(), name.c_str());
        }
    });
    int leaks = 0, served = 0, reads = 0;
    // Each read has its own bound; this one only ends a run whose server
    // stopped answering.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30) + count * std::chrono::milliseconds(30);
    for (; reads < count && std::chrono::steady_clock::now() < end; ++reads) {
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
    EXPECT_EQ(reads, count);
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
        if (k.code == 105) {
            EXPECT_NE(textAt(b.data, 0, b.data.size()).find("is not an administrator"), std::string::npos)
                << textAt(b.data, 0, b.data.size());
        }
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

// Warm restarts asked while clients read, subscribe and write over UDP: the
// server empties its tables under the load, serves on and stops cleanly,
// the sanitizers watching the demo server (a freed table read by the intake
// or the delivery would end it at once).
class WarmRestartUnderLoadTest : public StockRemoteManagementTest {
protected:
    void prepareHome() override
    {
        StockRemoteManagementTest::prepareHome();
        // The restarts are counted in fec.log: the writes' lines stay out
        // of it, and it keeps what the test reads.
        server.environment.push_back({"FEC_LOG_COMMANDS", "FALSE"});
        server.environment.push_back({"FEC_LOGDEPTH", "100000"});
    }
};

TEST_F(WarmRestartUnderLoadTest, WarmRestartsUnderLoadLeaveNothingFreedInReach)
{
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> load;
    struct Stop {
        std::atomic<bool>& done;
        std::vector<std::thread>& load;
        ~Stop()
        {
            done = true;
            for (std::thread& t : load)
                if (t.joinable()) t.join();
        }
    } stop{done, load};
    for (int t = 0; t < 6; ++t)
        load.emplace_back([&, t] {
            UdpClient client;
            const std::string device = "DEV" + std::to_string(t % 4);
            for (int id = 1; !done.load(); ++id) {
                Call c = call("WAVEFORM", 64, FMT_FLOAT, device.c_str());
                if (t == 4) {
                    c.mode = 3;   // TIMER: a subscriber
                    c.interval = 50;
                } else if (t == 5) {
                    c = writing(call("SETPOINT", 1, FMT_DOUBLE));
                    const double value = id;
                    c.sizeIn = 1;
                    c.formatIn = FMT_DOUBLE;
                    c.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
                }
                c.id = id;
                client.send(server.udpPort(), requestPacket(7, {c}));
                if (!client.receive(100).empty()) answered.fetch_add(1);
            }
        });
    const std::string log = dir() + "/fec.log";
    const auto restarts = [&] {
        const std::string text = readAll(log);
        int n = 0;
        for (size_t at = text.find("re-initializing FEC"); at != std::string::npos;
             at = text.find("re-initializing FEC", at + 1))
            ++n;
        return n;
    };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        // Asked again until answered: for five seconds after a restart the
        // server takes no request.
        Call reset = writing(withInt32(call("SRVRESET", 0, FMT_NULL), 0));
        std::vector<std::vector<char>> answer;
        const auto asked = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
        for (int id = 100 * round; answer.empty() && std::chrono::steady_clock::now() < asked; ++id) {
            reset.id = id;
            answer = udpExchange(server.udpPort(), requestPacket(7, {reset}, "BOSS"), 1, 500);
        }
        ASSERT_FALSE(answer.empty());
        const auto blocks = parseResponse7(answer[0]);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_EQ(blocks[0].h.compCode & 0xfff, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
        while (restarts() < round && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(restarts(), round);
    }
    done = true;
    for (std::thread& t : load) t.join();
    EXPECT_GT(answered.load(), 0);
    // Serving once the flushed table's silence is over.
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < later) served = code(call("COUNTER", 1, FMT_INT32)) == 0;
    EXPECT_TRUE(served);
}

TEST_F(StockAdminTest, TheNameServerStopsAServerWhoseNameIsInUse)
{
    Call inUse = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.1"));
    EXPECT_EQ(askFrom("127.0.0.3", inUse, "ENS"), 0);   // not from the name server
    EXPECT_EQ(code(call("SRVPID", 1, FMT_INT32)), 0);   // still serving
    Call second = writing(withText(call("MESSAGE", 0, FMT_NULL), "DEMOFEC in use by 10.0.0.2"));
    // The server stops without answering: the end of the process is the
    // answer.
    askFrom("127.0.0.1", second, "ENS", false);
    EXPECT_EQ(server.waitExit(kAnswerBoundMs), 1);
    const std::string log = readAll(dir() + "/fec.log");
    EXPECT_NE(log.find("stopping server process"), std::string::npos);
}

} // namespace
