// Every listing the console offers, asked through the local command pipe of
// the demo server process and of this process as a client with links to it:
// each keyword answers with its listing, rows bound to modules or links
// answer only where those exist, and the help offers only what answers.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/console_session.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_support.h"
#include "kosp/net/command_pipe.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/listings.h"
#include "server_support.h"

using namespace kosp;

namespace {

using Row = test::ConsoleRow;

std::string ask(int s, const std::string& line, const std::function<void()>& pump = [] {})
{
    return test::askConsole(s, line, pump);
}

void expectRows(int s, const std::vector<Row>& rows, const std::function<void()>& pump = [] {})
{
    test::expectConsoleRows(s, rows, pump);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void noCallback(int, int) {}

class ConsoleListings : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // This process's end of a session, and its own command socket, are
        // made in the test's directory.
        SetIpcSocketDirectory(dir().c_str());
        ASSERT_TRUE(server.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server.portOffset()) + "\n");
    }
    void TearDown() override
    {
        CloseIpcPipe("CLNCON");
        CloseClients(1);
        EXPECT_EQ(server.stop(), 0);
        test::dropNameFiles();
        SetIpcSocketDirectory(nullptr);
        ServerTest::TearDown();
    }
    // A TIMER link of this process to the demo server, delivering.
    int attachTimerLink()
    {
        DTYPE out = test::descriptor(&value_, 1, FMT_FLOAT);
        const int lid =
            AttachLinkEx("/DEMO/DEMO/DEV1", "TEMPERATURE", &out, nullptr, 1, 500, noCallback, kModeTimer, 7);
        if (lid < 0) return lid;
        if (!test::cycleUntil([&] { return linkEntry(lid)->linkStatus == 0 && linkEntry(lid)->counter > 0; })) return -1;
        return lid;
    }
    test::DemoServer server;
    float value_ = 0;
};

TEST_F(ConsoleListings, DemoServerAnswersEveryListing)
{
    // A contract and a client of the server: this process's link.
    ASSERT_GT(attachTimerLink(), 0);
    const int s = pipeConnect(path("DEMOFEC.ipc").c_str());
    ASSERT_GT(s, 0);
    const std::vector<Row> rows = {
        {"get version", "Library build information:"},
        {"get build", "Library build information:"},
        {"get time", "current local time: "},
        {"get users", "Equipment Module : "},
        {"get usergroups", "Equipment Module : "},
        {"get nets", "Equipment Module : "},
        {"get admins", "There are no registered administrators !"},
        {"get messages", ""},
        {"get clients", "      CLIENT "},
        {"get client(0)", "client: "},
        {"get contracts", " CONTRACT"},
        {"get contract = 0", "CONTRACT:"},
        {"get followers(DEMEQM)", "known followers of DEMEQM:"},
        {"get address", "FEC Name: DEMOFEC"},
        {"get modules", " MODULE"},
        {"get properties(\"DEMEQM\")", " Registered Properties for DEMEQM (1st 100):"},
        {"get devices(DEMEQM)", " Registered Devices for DEMEQM :"},
        {"get devicegroups[DEMEQM]", " Equipment module DEMEQM has "},
        {"get histories(DEMEQM)", " Registered History Records for DEMEQM"},
        {"get alarmwatch(DEMEQM)", " Registered Alarm Watch Records for DEMEQM"},
        {"get alarmsettings", "Alarm readout from CAS required : "},
        {"get almcollapse", "Alarm Collapse window "},
        {"get settings", "Server Settings      :"},
        {"get env", "KOSP_HOME : "},
        {"get stats", "Running since "},
        // The server's own link table holds its address probe.
        {"get connections", " Current Connection Table"},
        {"get connection(1)", " Link Mode: "},
        {"get groups", " Current Group Table"},
        {"get redirections", " Current Redirection Table"},
        {"get deadbands", "there are no registered deadband access properties!"},
        {"set almcollapse = 9", "Alarm Collapse window 9"},
        {"set almoscillation = 12", "Alarm Oscillation window 12"},
        {"flush alarms", "removing all alarms from devices"},
        {"flush filterlinks", "removing all filter links"},
        {"flush cache", ""},
        {"flush contracts", "removing all contracts and clients from tables"},
    };
    expectRows(s, rows);
    // The message table, newest first: this session's grant is there.
    EXPECT_TRUE(has(ask(s, "get messages\n"), "Remote Session granted to uid"));
    // No link to re-acquire: the code shows as a syntax error.
    EXPECT_TRUE(has(ask(s, "flush /DEMO/NONE\n"), "Syntax:"));

    const std::string help = ask(s, "help\n");
    EXPECT_TRUE(has(help, "get modules")) << help;
    EXPECT_TRUE(has(help, "get contract(#)")) << help;
    EXPECT_TRUE(has(help, "get version")) << help;
    EXPECT_TRUE(has(help, "flush alarms")) << help;
    EXPECT_TRUE(has(help, "get connections")) << help;
    EXPECT_FALSE(has(help, "kill")) << help;
    close(s);
}

TEST_F(ConsoleListings, ClientProcessWithLinksAnswersEveryListing)
{
    // The listings an application of the server library registers; this
    // process has no equipment module.
    server::installServerListings();
    server::registerAccessListings();
    const int lid = attachTimerLink();
    ASSERT_GT(lid, 0);
    ASSERT_EQ(OpenIpcPipe("CLNCON"), 0);
    const int s = pipeConnect(path("CLNCON.ipc").c_str());
    ASSERT_GT(s, 0);
    // This process's client cycle serves its sessions.
    const auto pump = [] { clientCycle(); };
    // The answers go to the session, not to the test's terminal.
    foregroundTTY.store(0);
    const std::string connection = "get connection(" + std::to_string(lid) + ")";
    const std::vector<Row> rows = {
        {"get version", "Library build information:"},
        {"get build", "Library build information:"},
        {"get time", "current local time: "},
        {"get users", ""},
        {"get usergroups", ""},
        {"get nets", ""},
        {"get admins", "There are no registered administrators !"},
        {"get messages", ""},
        {"get settings", "Server Settings      :"},
        {"get env", "KOSP_HOME : "},
        {"get stats", "Running since "},
        {"get connections", " Current Connection Table"},
        {connection.c_str(), " Link Mode: TIMER"},
        {"get groups", " Current Group Table"},
        {"get redirections", " Current Redirection Table"},
        {"get wildcards", " Current Wildcard Table"},
        {"get relinks", ""},
        {"get coercions", ""},
        {"get filterlinks", " Current Filters (local alarms/histories)"},
        // No equipment module here.
        {"get clients", nullptr},
        {"get client(0)", nullptr},
        {"get contracts", nullptr},
        {"get contract(0)", nullptr},
        {"get followers", nullptr},
        {"get address", nullptr},
        {"get modules", nullptr},
        {"get properties(DEMEQM)", nullptr},
        {"get devices(DEMEQM)", nullptr},
        // Without modules "devicegroups" is served by the "groups" row.
        {"get devicegroups(DEMEQM)", " Current Group Table"},
        {"flush cache", ""},
        {"flush /demo/demo/dev1", ""},
        {"flush filterlinks", "removing all filter links"},
    };
    expectRows(s, rows, pump);
    EXPECT_TRUE(has(ask(s, "get connections\n", pump), "/DEMO/DEMO/DEV1[TEMPERATURE]"));
    EXPECT_TRUE(has(ask(s, "flush /DEMO/ELSEWHERE\n", pump), "Syntax:"));

    const std::string help = ask(s, "help\n", pump);
    EXPECT_TRUE(has(help, "get connections")) << help;
    EXPECT_TRUE(has(help, "flush cache")) << help;
    EXPECT_FALSE(has(help, "get modules")) << help;
    close(s);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class DemoSignals : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        SetIpcSocketDirectory(dir().c_str());
    }
    void TearDown() override
    {
        SetIpcSocketDirectory(nullptr);
        ServerTest::TearDown();
    }
    test::DemoServer server;
};

// With KOSP_CATCH_BREAK the server closes down through the console's quit.
TEST_F(DemoSignals, BreakSignalClosesDownThroughQuit)
{
    server.environment = {{"KOSP_CATCH_BREAK", "TRUE"}};
    ASSERT_TRUE(server.start(dir()));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = readFile(path("fec.log"));
    EXPECT_TRUE(has(log, "received break signal: closing down")) << log;
    EXPECT_TRUE(has(log, "stopped")) << log;
}

// Without it the server's own handling stands: no break, no quit.
TEST_F(DemoSignals, WithoutCatchingTheServerStopsItself)
{
    ASSERT_TRUE(server.start(dir()));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = readFile(path("fec.log"));
    EXPECT_FALSE(has(log, "received break signal")) << log;
    EXPECT_FALSE(has(log, "catch interrupt and terminate signals")) << log;
}

// A hang-up is logged once and the server goes on serving.
TEST_F(DemoSignals, HangUpLeavesTheServerServing)
{
    ASSERT_TRUE(server.start(dir()));
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.portOffset()) + "\n");
    server.kill(SIGHUP);
    server.kill(SIGHUP);
    float value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_FLOAT);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "TEMPERATURE", &out, nullptr, 1, test::kAnswerBoundMs), 0);
    const int s = pipeConnect(path("DEMOFEC.ipc").c_str());
    ASSERT_GT(s, 0);
    EXPECT_TRUE(has(ask(s, "get version\n"), "Library build information:"));
    close(s);
    CloseClients(1);
    test::dropNameFiles();
    const std::string hangUp = "hang-up signal received";
    std::string log;
    for (int i = 0; i < test::kAnswerBoundMs / 10 && !has(log, hangUp); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = readFile(path("fec.log"));
    }
    EXPECT_EQ(countOf(log, hangUp), 1) << log;
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
