/*
 * Checks the tables behind the console's set and get commands: a keyword picks a row, the row
 * reads or changes a setting, and the captured output shows which row answered. Rows have a rank
 * that decides between several matching ones, and a condition that can take them out of the
 * search. Some tests register rows or user commands of their own, which record how they were
 * called. Values in brackets or after the keyword reach a get row through its request. Settings
 * live in process-wide variables, so some tests put them back by hand.
 */
#include "kosp/runtime/alarm_settings.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"

#include "console_test_support.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace kosp::console;
using kosp::test::ConsoleCapture;
using kosp::test::ScopedHook;

namespace {

class ConsoleRows : public kosp::test::ConsoleTest {
protected:
};

TEST_F(ConsoleRows, SetAndGetAgreeWhateverTheCase)
{
    gIsRunningAsServer.store(1); // commands.log is a server's
    // The keyword has a blank at its end and mixed case, and still finds its row. The log keeps it
    // as given, which is why two blanks stand before the "=" in the line expected from
    // commands.log.
    EXPECT_EQ(ttysetval("BurstLimit ", "2000"), 0);
    EXPECT_NE(capture->take().find("Burst Limit set to 2000"), std::string::npos);
    EXPECT_EQ(ttygetval("burstlimit", nullptr), 0);
    EXPECT_NE(capture->take().find("Burst Limit set at 2000"), std::string::npos);
    // Logged rows go to commands.log.
    EXPECT_NE(kosp::test::readFile(path("commands.log")).find("[LOCAL_COMMAND] set BurstLimit  = 2000"), std::string::npos);
    gIsRunningAsServer.store(0);
}

TEST_F(ConsoleRows, RowsAsATable)
{
    // The cases run in order and build on each other: "filter" is first set and then cleared, and
    // the last "errloglvl" value is checked after the loop. 99999999999 doesn't fit 32 bits and
    // must still end at the upper limit 2.
    struct Case {
        const char* keyword;
        const char* value;
        const char* shown;
    } cases[] = {
        // The value after "= " is read from its first character after the
        // blanks; values outside a row's range are brought into it.
        {"splitlines", " 1", "split lines in output lists set to TRUE"},
        {"skipcanceled", " 0", "skip canceled links in output lists set to FALSE"},
        {"burstlimit", "  500", "Burst Limit set to 500"},
        {"errloglvl", " 99999999999", "Error log level 2 [ERROR]"},
        {"debug", " -1", "Debug level 0"},
        {"errloglvl", "7", "Error log level 2 [ERROR]"},
        {"errloglvl", "-3", "Error log level 0 [INFO]"},
        {"cycledelay", "-5", "Cycle Delay set to 0"},
        {"commandlevel", "3", "Command Level 3 entered"},
        {"almdbg", "2", "Alarm Debug level 2"},
        {"splitlines", "TRUE", "split lines in output lists set to TRUE"},
        {"skipcanceled", "yes", "skip canceled links in output lists set to TRUE"},
        {"filter", "-PIPE", "debug negative text filter PIPE entered"},
        {"filter", " ", "all debug text filters cleared"},
        {"trace", " /CTX/SRV/DEV/PROP ", "current link trace: /CTX/SRV/DEV[PROP]"},
        {"offset", "1.5", "Data Timestamp offset set from 0 to 1.5"},
        {"foo", "1", "Variable foo unavailable"},
    };
    for (const Case& c : cases) {
        // The result is not checked here, since the unknown keyword "foo" returns -1 and still has
        // a text to compare.
        ttysetval(c.keyword, c.value);
        EXPECT_NE(capture->take().find(c.shown), std::string::npos) << c.keyword << " = " << c.value;
    }
    // Left by the case "-3", which was raised to the lowest level.
    EXPECT_EQ(gErrorLogLevel.load(), 0);
    EXPECT_EQ(ttysetval("foo", "1"), -1);
    EXPECT_EQ(ttysetval(nullptr, "1"), -1);
    EXPECT_EQ(ttysetval("debug", nullptr), -1);
    EXPECT_EQ(ttygetval("nothing here", nullptr), -1);
    EXPECT_NE(capture->take().find("Variable unavailable: nothing here"), std::string::npos);
}

TEST_F(ConsoleRows, DebugZeroReportsAndClearsTheOtherLevels)
{
    ttysetval("hstdbg", "1");
    // Setting the main level to 0 also resets the levels of the other areas, so hstdbg must end at
    // 0 although it isn't named. The text taken next holds the output of both commands.
    ttysetval("debug", "0");
    const std::string text = capture->take();
    EXPECT_NE(text.find("History Debug level 1"), std::string::npos);
    EXPECT_EQ(text.find("Alarm Debug level"), std::string::npos);
    EXPECT_EQ(hstdbg.load(), 0);
}

TEST_F(ConsoleRows, FilterKeepsTextsOutOfTheDebugOutput)
{
    // The leading "-" makes the filter negative and isn't part of the text: lines that contain
    // "PIPE" are dropped and the others pass.
    ttysetval("filter", "-PIPE");
    ttygetval("filter", nullptr);
    EXPECT_NE(capture->take().find("debug negative text filter : PIPE"), std::string::npos);
    // The debug level is raised after the filter is set, so both lines below meet the filter; the
    // second proves that debug output is on at all.
    kospDebug.store(1);
    dbglog("PIPE talk");
    dbglog("other talk");
    const std::string text = capture->take();
    EXPECT_EQ(text.find("PIPE talk"), std::string::npos);
    EXPECT_NE(text.find("other talk"), std::string::npos);
}

TEST_F(ConsoleRows, LogdbgCreatesDebugLog)
{
    ttysetval("logdbg", "1");
    EXPECT_NE(capture->take().find("debug logging ON"), std::string::npos);
    // Switching the log on creates the file, before the test has logged any text itself.
    EXPECT_TRUE(kosp::test::fileExists(path("debug.log")));
    ttysetval("logdbg", "0");
    EXPECT_NE(capture->take().find("debug logging OFF"), std::string::npos);
}

TEST_F(ConsoleRows, AlarmWindowsAnswerWithoutAnAlarmServer)
{
    // Only the runtime is linked here: the rows are its own.
    const int collapse = GetAlarmCollapseWindow(), oscillation = GetAlarmOscillationWindow();
    EXPECT_EQ(ttygetval("almcollapse", nullptr), 0);
    EXPECT_NE(capture->take().find("Alarm Collapse window " + std::to_string(collapse)), std::string::npos);
    // A refused value still prints the window in force, so the text alone doesn't show the
    // refusal; the code 37 does.
    EXPECT_EQ(ttysetval("almcollapse", "3"), 37); // refused: the window stays
    EXPECT_NE(capture->take().find("Alarm Collapse window " + std::to_string(collapse)), std::string::npos);
    EXPECT_EQ(ttysetval("almoscillation", "12"), 0);
    EXPECT_EQ(ttygetval("almoscillation", nullptr), 0);
    EXPECT_NE(capture->take().find("Alarm Oscillation window 12"), std::string::npos);
    EXPECT_EQ(GetAlarmOscillationWindow(), 12);
    // The window and its pinned flag outlive the test, so both are put back for the tests that
    // follow.
    gAlmOscillationWindow.store(oscillation);
    gAlmOscillationWindowPinned.store(0);
}

TEST_F(ConsoleRows, RankDecidesNotRegistrationOrder)
{
    // "filterlinks" contains "filter": registered after it, it still wins.
    static int served = 0;
    registerGetRow({"filterlinks", get_rank::filterlinks, RowCondition::None, [](const GetRequest&) { served = 1; }});
    EXPECT_EQ(ttygetval("filterlinks", nullptr), 0);
    EXPECT_EQ(served, 1);
    // The plain "filter" row must not have run as well: one request is served by one row.
    EXPECT_EQ(capture->take().find("debug text filter"), std::string::npos);
}

TEST_F(ConsoleRows, ConditionalRowsFallThrough)
{
    // Counters instead of flags, so that a row serving twice would show.
    static int modulesServed = 0, settingsServed = 0;
    registerGetRow({"alarmsettings", get_rank::alarmsettings, RowCondition::Modules,
                    [](const GetRequest&) { ++modulesServed; }});
    registerGetRow({"settings", get_rank::settings, RowCondition::None, [](const GetRequest&) { ++settingsServed; }});
    // Without modules the first row is passed over, and "settings" matches because it is contained
    // in "alarmsettings".
    EXPECT_EQ(ttygetval("alarmsettings", nullptr), 0);
    EXPECT_EQ(modulesServed, 0);
    EXPECT_EQ(settingsServed, 1);
    // The same keyword now goes to the row of higher precedence, since its condition holds.
    ScopedHook hasModules(kosp::hooks::serverHasModules, [] { return 1; });
    ttygetval("alarmsettings", nullptr);
    EXPECT_EQ(modulesServed, 1);
}

TEST_F(ConsoleRows, IndexAndNameInBrackets)
{
    static int index = -1;
    static std::string name;
    registerGetRow({"client", get_rank::client, RowCondition::None, [](const GetRequest& r) { index = r.index; }});
    registerGetRow({"properties", get_rank::properties, RowCondition::None,
                    [](const GetRequest& r) { name = r.name; }});
    ttygetval("client(3)", nullptr);
    EXPECT_EQ(index, 3);
    // The index may also come as the second argument, here with a blank before the number.
    ttygetval("client ", " 4");
    EXPECT_EQ(index, 4);
    // Blanks and quotation marks inside the brackets are not part of the name.
    ttygetval("properties( \"MYEQM\" )", nullptr);
    EXPECT_EQ(name, "MYEQM");
}

// Rows that record which of them served, and the name they got.
struct Served {
    std::string keyword;
    std::string name;
};
// Global, because the rows are plain functions without a state of their own.
Served gServed;
// The position in this list is the template argument of record(), so ranks and records in the test
// below must keep the same order.
constexpr const char* kSelectionRows[] = {"users",   "usergroups",   "clients", "client",      "properties",
                                          "devices", "devicegroups", "groups",  "connections", "connection"};
// One function per keyword: the number N is fixed at compile time and tells which row was called,
// without relying on the request for it.
template <int N>
void record(const GetRequest& r)
{
    gServed = {kSelectionRows[N], r.name};
}

TEST_F(ConsoleRows, KeywordsPickTheirRowByTheName)
{
    const int ranks[] = {get_rank::users,   get_rank::usergroups,   get_rank::clients, get_rank::client,
                         get_rank::properties, get_rank::devices, get_rank::devicegroups, get_rank::groups,
                         get_rank::connections, get_rank::connection};
    void (*const records[])(const GetRequest&) = {record<0>, record<1>, record<2>, record<3>, record<4>,
                                                  record<5>, record<6>, record<7>, record<8>, record<9>};
    for (int i = 0; i < 10; ++i) {
        // Just "devicegroups" depends on modules; without them the search goes on to "groups",
        // which its name contains.
        const RowCondition c = ranks[i] == get_rank::devicegroups ? RowCondition::Modules : RowCondition::None;
        registerGetRow({kSelectionRows[i], ranks[i], c, records[i]});
    }
    // Several keywords contain a shorter one, such as "connections" and "connection" or
    // "usergroups" and "groups". Each line must reach the longer row where that one is available.
    struct Case {
        const char* line;
        bool modules;
        const char* row;  // the row that serves the line
        const char* name; // the name or index it gets
    } cases[] = {
        // What is in brackets names a module or an index, never a row:
        // "debug", "filter" and "users" inside them are not looked at.
        {"properties(DEBUGEQM)", false, "properties", "DEBUGEQM"},
        {"devices[FILTEREQM]", false, "devices", "FILTEREQM"},
        {"client(USERS)", false, "client", "USERS"},
        // A longer row before the one its name contains.
        {"devicegroups(MYEQM)", true, "devicegroups", "MYEQM"},
        {"usergroups", false, "usergroups", ""},
        {"clients", false, "clients", ""},
        {"connections", false, "connections", ""},
        // Without modules "devicegroups" is served by "groups".
        {"devicegroups(MYEQM)", false, "groups", "MYEQM"},
        {"GROUPS", false, "groups", ""},
        {"connection(2)", false, "connection", "2"},
        {"client (7)", false, "client", "7"},
    };
    for (const Case& c : cases) {
        // The unary plus turns each lambda into a function pointer; two different lambda types
        // would have no common type for the "?:".
        ScopedHook hasModules(kosp::hooks::serverHasModules, c.modules ? +[] { return 1; } : +[] { return 0; });
        // Cleared for each case, so a line that no row serves can't pass on the record of the one
        // before.
        gServed = {};
        EXPECT_EQ(ttygetval(c.line, nullptr), 0) << c.line;
        EXPECT_EQ(gServed.keyword, c.row) << c.line;
        EXPECT_EQ(gServed.name, c.name) << c.line;
        const std::string out = capture->take();
        // The recording rows print nothing, so any text here would come from another row.
        EXPECT_TRUE(out.empty()) << c.line << ":\n" << out;
    }
}

// Each argument fills its own decimal digit, so the result shows which value arrived in which
// place.
int calib(int a, int b, int c, int d) { return a * 1000 + b * 100 + c * 10 + d; }

TEST_F(ConsoleRows, UserCommandsComeFirst)
{
    static int gain = 0;
    static float scale = 0;
    EXPECT_EQ(RegisterUserCommand("gain", nullptr, &gain, nullptr, 3), 0);
    // The name alone decides about a duplicate: the other access value doesn't make it a new
    // command.
    EXPECT_EQ(RegisterUserCommand("gain", nullptr, &gain, nullptr, 2), 135);
    EXPECT_EQ(RegisterUserCommand(nullptr, nullptr, &gain, nullptr, 2), 20);
    EXPECT_EQ(RegisterUserCommand("scale", nullptr, nullptr, &scale, 3), 0);
    EXPECT_EQ(RegisterUserCommand("calib", calib, nullptr, nullptr, 3), 0);
    // Shares its variable with "gain", but access 0 leaves it out of the set command.
    EXPECT_EQ(RegisterUserCommand("readonly", nullptr, &gain, nullptr, 0), 0);
    ttysetval("gain", "42");
    EXPECT_EQ(gain, 42);
    EXPECT_NE(capture->take().find("gain set to 42"), std::string::npos);
    ttysetval("scale", "2.5");
    EXPECT_NE(capture->take().find("scale is 2.5"), std::string::npos);
    // The value after "=" is added behind the bracketed arguments and the rest is 0: calib(1, 2,
    // 3, 0) = 1230. The get below passes a single argument, giving 1000.
    ttysetval("calib(1,2)", "3");
    EXPECT_NE(capture->take().find("result is 1230"), std::string::npos);
    ttygetval("calib(1)", nullptr);
    EXPECT_NE(capture->take().find("result is 1000"), std::string::npos);
    ttygetval("gain", nullptr);
    EXPECT_NE(capture->take().find("gain is 42"), std::string::npos);
    // A read-only value is not settable: the keyword test goes on.
    EXPECT_EQ(ttysetval("readonly", "1"), -1);
}

// Needs no console, hence no fixture. A number keeps its value and isn't reduced to 1, so a switch
// read this way can also carry a level; null counts as off.
TEST(ConsoleSwitch, BinaryValueFromString)
{
    EXPECT_EQ(getBinaryValueFromString("7"), 7);
    EXPECT_EQ(getBinaryValueFromString("TRUE"), 1);
    EXPECT_EQ(getBinaryValueFromString("Yes"), 1);
    EXPECT_EQ(getBinaryValueFromString("on"), 1);
    EXPECT_EQ(getBinaryValueFromString("FALSE"), 0);
    EXPECT_EQ(getBinaryValueFromString(nullptr), 0);
}

} // namespace
