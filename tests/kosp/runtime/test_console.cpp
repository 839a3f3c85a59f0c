/*
 * Drives the console as a user would: lines go through the interpreter, and the captured output is
 * searched for the expected text. Other tests reach the layers around it, namely output to several
 * sessions, reading a line from a descriptor, and the flush table. Functions, commands and flush
 * rows are registered first and then found by name in a typed line or in the help text. Debug
 * level, server flag and session list are shared by the process, so the tests set them just before
 * they matter.
 */
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"

#include "console_test_support.h"
#include "thread_test_support.h"
#include "kosp/runtime/hooks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

using kosp::test::ConsoleCapture;

namespace {

class Console : public kosp::test::ConsoleTest {
protected:
    // Returns what this one line printed. take() also empties the capture, so a later call doesn't
    // see the same output again.
    std::string run(const char* line)
    {
        InterpretCommand(line);
        return capture->take();
    }
};

const char* const kSyntax = "Syntax: set name = value or get name";

TEST_F(Console, SetAndGetThroughTheInterpreter)
{
    EXPECT_NE(run("set burstlimit = 500").find("Burst Limit set to 500"), std::string::npos);
    EXPECT_EQ(GetBurstLimit(), 500);
    EXPECT_NE(run("get BurstLimit").find("Burst Limit set at 500"), std::string::npos);
    EXPECT_NE(run("  set= 2").find(kSyntax), std::string::npos); // no blank after the command word
    EXPECT_EQ(kospDebug.load(), 0);
}

// A session whose peer has gone: the failed write is reported on standard
// error and the session is shut down; the other sessions still get the text.
TEST_F(Console, FailedSessionWriteIsReportedAndShutDown)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // With the other end closed, a write to pair[0] is bound to fail.
    close(pair[1]);
    const int at = ipcClnLstSize.load();
    // The slot is filled before the size grows, so the list never counts an entry without a
    // descriptor.
    IPCfds[at] = pair[0];
    ipcClnLstSize.store(at + 1);
    testing::internal::CaptureStderr();
    ttyoutput("to every session");
    const std::string err = testing::internal::GetCapturedStderr();
    // The dead session leaves the list before the checks, so that later output doesn't go to it.
    ipcClnLstSize.store(at);
    EXPECT_EQ(err.rfind("write: ", 0), 0u) << err;
    EXPECT_NE(capture->take().find("to every session"), std::string::npos);
    // Shut down: a further write fails at once.
    EXPECT_LT(send(pair[0], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), 0);
    close(pair[0]);
}

TEST_F(Console, SyntaxAndNonCommands)
{
    // The syntax flag tells whether the line must bring up the syntax text. A known command word
    // with an unknown or malformed rest does; a bare "get", an empty line and an unknown word
    // don't.
    struct Case {
        const char* line;
        bool syntax;
    } cases[] = {
        {"set burstlimit 500", true},  // no "="
        {"setburstlimit = 5", false},  // no command, no user function: nothing
        {"set foo = 1", true},
        {"get", false},
        {"", false},
        {"x", false},
        {"get nothing", true},
    };
    for (const Case& c : cases) {
        const std::string out = run(c.line);
        EXPECT_EQ(out.find(kSyntax) != std::string::npos, c.syntax) << c.line;
        EXPECT_NE(out.find('>'), std::string::npos) << c.line; // the prompt
    }
    // "setburstlimit = 5" must not pass for a set command just because it starts with "set".
    EXPECT_NE(GetBurstLimit(), 5);
}

// What calib() saw in its last call; -1 means it was not called. The arguments are copied into
// strings so that the test can compare them after the call has returned.
int calibArgs = -1;
std::string calibFirst, calibSecond;
int calib(int argc, char** argv)
{
    calibArgs = argc;
    // argv[0] is the first argument and not the function's name, so two arguments are needed
    // before argv[1] may be read.
    if (argc > 1) {
        calibFirst = argv[0];
        calibSecond = argv[1];
    }
    return 77;
}

TEST_F(Console, UserFunctionsAndHelp)
{
    EXPECT_EQ(RegisterUserFunction("calib", calib), 0);
    EXPECT_EQ(RegisterUserFunction("calib", calib), 135);
    EXPECT_NE(run("calib(1,2)").find("result is 77"), std::string::npos);
    EXPECT_EQ(calibArgs, 2);
    EXPECT_EQ(calibFirst, "1");
    EXPECT_EQ(calibSecond, "2");
    // Without brackets the function still runs, with no arguments.
    run("calib");
    EXPECT_EQ(calibArgs, 0);
    // Static, because its address goes into the command table and must not dangle when the test
    // returns.
    static int level = 0;
    RegisterUserCommand("level", nullptr, &level, nullptr, 3);
    const std::string help = run("help");
    for (const char* line : {"\tquit                   - terminates process (foreground) or service viewer (background)",
                             "\tset debug = 0,1,2,3,4  - sets debug level (0 = no debug printing)",
                             "\tset errloglvl = 0,1,2  - set threshold for error.log output:INFO,WARN(default),ERROR",
                             "\tset probe = N          - turns on a time probe for N cycles",
                             "\twhich <addr>           - display address information of target (e.g. 'which ENS')"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
    EXPECT_NE(help.find("\tlevel\t - get  or set integer value"), std::string::npos);
    EXPECT_NE(help.find("\tcalib()"), std::string::npos);
}

// Just its address matters here: with a function given, help shows a "function value".
int setGain(int, int, int, int) { return 0; }

// A user command is a function value only when it has a function; a server
// with modules offers its deadbands, which answer once it has links.
TEST_F(Console, HelpNamesWhatEachEntryIs)
{
    RegisterUserCommand("gain", setGain, nullptr, nullptr, 2);
    RegisterUserCommand("bare", nullptr, nullptr, nullptr, 1);
    std::string help = run("help");
    EXPECT_NE(help.find("\tgain\t - set function value"), std::string::npos) << help;
    EXPECT_NE(help.find("\tbare\t - get \n"), std::string::npos) << help;
    EXPECT_EQ(help.find("get deadbands"), std::string::npos);
    // Until the end of the scope the server claims to have modules; the help taken before serves
    // as the comparison.
    kosp::test::ScopedHook hasModules(kosp::hooks::serverHasModules, [] { return 1; });
    help = run("help");
    EXPECT_NE(help.find("\tget deadbands          - list property deadbands"), std::string::npos) << help;
}

TEST_F(Console, BangRepeatsThePreviousLine)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[256];
    ASSERT_EQ(write(fds[1], "get debug\n", 10), 10);
    // The line is written first, so this read finds it and doesn't block. The result is the
    // length, 10 with the line feed.
    EXPECT_EQ(GetCommandEx(fds[0], buf, sizeof buf), 10);
    EXPECT_EQ(ipcfd.load(), fds[0]);
    // A lone "!" without a line feed is the request to repeat; the buffer then holds the earlier
    // line, line feed included.
    ASSERT_EQ(write(fds[1], "!", 1), 1);
    GetCommandEx(fds[0], buf, sizeof buf);
    EXPECT_STREQ(buf, "get debug\n");
    ASSERT_EQ(write(fds[1], "!\n", 2), 2); // an ordinary line
    GetCommandEx(fds[0], buf, sizeof buf);
    EXPECT_STREQ(buf, "!\n");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Console, DumpAndWhich)
{
    gIsRunningAsServer.store(1); // messages.log is a server's
    run("dump MESSAGES");
    gIsRunningAsServer.store(0);
    EXPECT_TRUE(kosp::test::fileExists(path("messages.log")));
    kospDebug.store(1);
    // The expected texts below are built with cc2str(), so they follow the wording of the codes:
    // 150 for a name that isn't found, 20 for an incomplete address.
    EXPECT_NE(run("dump foo").find("dump foo is unavailable"), std::string::npos);
    // A refused lookup is reported with its code's text alone.
    EXPECT_NE(run("which ens").find(std::string("input : ") + cc2str(150)), std::string::npos);
    const std::string refused = run("which /CTX");
    EXPECT_NE(refused.find(std::string("input : ") + cc2str(20)), std::string::npos) << refused;
    EXPECT_EQ(refused.find("/CTX :"), std::string::npos) << refused;
}

TEST_F(Console, FlushRowsMatchAnywhereAndLinksAtTheStart)
{
    // Static, so the lambda can write to it without a capture and still convert to a plain
    // function pointer.
    static std::string flushed;
    kosp::console::registerFlushRow({"/", kosp::console::flush_rank::link, [](const char* a, const char*) {
                                         flushed = a;
                                         return 0;
                                     }});
    EXPECT_EQ(ttyflush("/CTX/SRV/DEV", nullptr), 0);
    EXPECT_EQ(flushed, "/CTX/SRV/DEV");
    // The keyword "contracts" is recognised although "all" comes before it, while a link row such
    // as "/" needs its text at the start.
    EXPECT_NE(run("flush all contracts").find("removing all contracts and clients from tables"), std::string::npos);
    EXPECT_EQ(ttyflush("x", nullptr), 20);
    EXPECT_EQ(ttyflush(nullptr, nullptr), -1);
}

} // namespace
