/*
 * Checks the log functions by writing through their public calls and reading back the files, the
 * memory ring or the captured console. feclog and srvlog return 0 and write nothing until
 * becomeServer has run, so tests of their output call it first. A small log depth makes files roll
 * after few lines, and the loops that wait for a roll have an upper bound so that a missing roll
 * fails the test instead of hanging it. Debug text is steered by global switches and by a debug
 * file, which is detached before it is closed so that later output cannot reach a closed stream.
 */
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/timestamps.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kosp::test::fileExists;
using kosp::test::readFile;
using kosp::test::writeFile;

class LogsTest : public kosp::test::RuntimeTest {
protected:
    // Some tests install these hooks directly and not through ScopedHook. Removing them here also
    // covers a test that a failed ASSERT ended early, and it happens before the base class takes
    // down the runtime.
    void TearDown() override
    {
        kosp::hooks::setFileErrorAlarm.install(nullptr);
        kosp::hooks::clsLogSend.install(nullptr);
        RuntimeTest::TearDown();
    }
    // The name becomes part of each log line, as in "[MYSERVER][INFO]", which many checks below
    // search for.
    void becomeServer(const char* name = "MYSERVER")
    {
        SetRunAsServer();
        SetFecName(name);
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search moves on by one character, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Whether a line begins with the time text "dd.dd.dd dd:dd:dd.ddd"
    // and then reads rest.
    static bool timedLine(const std::string& line, const std::string& rest)
    {
        static const std::string form = "dd.dd.dd dd:dd:dd.ddd";
        // The form has 21 characters. This test keeps the index in the loop below inside the line
        // and the start of the later compare valid.
        if (line.size() < form.size()) return false;
        for (size_t i = 0; i < form.size(); ++i)
            if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
        return line.compare(form.size(), rest.size(), rest) == 0;
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        // The line feed is dropped, a last line without one still counts, and an empty text gives
        // no lines.
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

int gAlarms = 0;
std::string gAlarmPath;
int gSends = 0;

TEST_F(LogsTest, NothingIsWrittenOutsideAServer)
{
    EXPECT_EQ(feclog("hello %d", 1), 0);
    EXPECT_EQ(feclogEx(kLogWarn, "warning"), 0);
    EXPECT_EQ(feclogWriteFile("line", "fec"), 0);
    EXPECT_EQ(srvlog("commands.log", "COMMAND", "x"), 0);
    // A null format is refused with 20 even outside a server, so the arguments are checked before
    // the server state.
    EXPECT_EQ(feclog(nullptr), 20);
    EXPECT_FALSE(fileExists(path("fec.log")));
    EXPECT_FALSE(fileExists(path("error.log")));
    EXPECT_FALSE(fileExists(path("commands.log")));
}

TEST_F(LogsTest, LineFormAndLevels)
{
    becomeServer();
    EXPECT_EQ(feclog("info %s", "entry"), 0);
    EXPECT_EQ(feclogEx(kLogWarn, "warn entry\n"), 0);
    // Levels outside the range give 20 and write nothing: the count of three lines below would be
    // higher otherwise.
    EXPECT_EQ(feclogEx(4, "never"), 20);
    EXPECT_EQ(feclogEx(-1, "never"), 20);
    const auto fec = lines(readFile(path("fec.log")));
    // Two entries were written here, and the first line comes from the setup of the mutexes. The
    // line feed at the end of "warn entry" does not produce an empty line.
    ASSERT_EQ(fec.size(), 3u);
    for (const auto& l : fec)
        EXPECT_TRUE(timedLine(l, " CET[MYSERVER][INFO] ") || timedLine(l, " CET[MYSERVER][WARN] ")) << l;
    EXPECT_NE(fec[0].find("[INFO] system mutexes initialized"), std::string::npos);
    EXPECT_NE(fec[1].find("[INFO] info entry"), std::string::npos);
    EXPECT_NE(fec[2].find("[WARN] warn entry"), std::string::npos);
    const auto err = lines(readFile(path("error.log")));
    ASSERT_EQ(err.size(), 1u);
    // The entry in error.log is the same text as in fec.log, including the time, so both come from
    // one formatted line.
    EXPECT_EQ(err[0], fec[2]);

    // With the threshold raised to errors, a warning goes to fec.log alone and error.log stays at
    // one line.
    gErrorLogLevel = kLogError;
    feclogEx(kLogWarn, "only fec");
    EXPECT_EQ(lines(readFile(path("error.log"))).size(), 1u);

    // A long message is cut at 255 characters.
    feclog("%s", std::string(400, 'x').c_str());
    const auto last = lines(readFile(path("fec.log"))).back();
    // The part in front of the message contains no small x, so the count is the length of the
    // message that was kept.
    EXPECT_EQ(count(last, "x"), 255u);
}

TEST_F(LogsTest, NoErrorLogWithSystemLoggingOff)
{
    becomeServer();
    // The switch stops error.log, while fec.log still receives the entry.
    SetSystemLogging(0);
    feclogEx(kLogError, "an error");
    EXPECT_NE(readFile(path("fec.log")).find("an error"), std::string::npos);
    EXPECT_FALSE(fileExists(path("error.log")));
}

TEST_F(LogsTest, FecLogRollsToBakAtDepth100)
{
    becomeServer();
    SetFeclogDepth(100); // 16,000 bytes
    const std::string text(100, 'r');
    // The counter numbers the lines, so the newest line is written - 1, which the check of the
    // tail uses.
    int written = 0;
    while (!fileExists(path("fec.bak")) && written < 1000) feclog("%04d %s", written++, text.c_str());
    ASSERT_TRUE(fileExists(path("fec.bak")));
    const std::string bak = readFile(path("fec.bak"));
    // A line takes 21 characters of time, 21 of zone, name and level, 105 of text and a line feed,
    // 148 in all. The margin of 200 therefore means that the file rolled within about one line of
    // its limit.
    EXPECT_GE(bak.size() + 200, 16000u);
    EXPECT_LT(bak.size(), 16000u);
    // The roll moves the file away and leaves none behind; the next entry creates it again.
    EXPECT_FALSE(fileExists(path("fec.log")));
    // The first roll finds no old fec.bak to remove and says so in error.log.
    const std::string err = readFile(path("error.log"));
    EXPECT_NE(err.find("[MYSERVER][WARN] remove: " + path("fec.bak")), std::string::npos) << err;

    feclog("after the roll");
    // The new fec.log holds one short line, too little for 399 characters. A full buffer that
    // contains the last line before the roll shows that the reader continues into fec.bak.
    char buffer[400];
    ASSERT_EQ(readFecLog(buffer, sizeof buffer), 0);
    const std::string tail = buffer;
    EXPECT_EQ(tail.size(), sizeof buffer - 1);
    EXPECT_NE(tail.find(std::to_string(written - 1) + " rrr"), std::string::npos);
    EXPECT_NE(tail.find("after the roll\n"), std::string::npos);

    // The next roll replaces fec.bak.
    while (readFile(path("fec.bak")).find("after the roll") == std::string::npos && written < 2000)
        feclog("%04d %s", written++, text.c_str());
    EXPECT_EQ(readFile(path("fec.bak")).find("0000 rrr"), std::string::npos);
}

TEST_F(LogsTest, ErrorLogRollReportsNothingIntoItself)
{
    becomeServer();
    SetFeclogDepth(100);
    const std::string text(150, 'e');
    for (int i = 0; i < 120 && !fileExists(path("error.bak")); ++i) feclogEx(kLogError, "%s", text.c_str());
    ASSERT_TRUE(fileExists(path("error.bak")));
    // Both files are searched, because a report written during the roll could have landed in
    // either. There is no old error.bak to remove, the case that fec.log reports in the test
    // above.
    const std::string all = readFile(path("error.bak")) + readFile(path("error.log"));
    EXPECT_EQ(all.find("error.bak"), std::string::npos);
}

TEST_F(LogsTest, UnwritableLogRaisesTheFileAlarm)
{
    kosp::hooks::setFileErrorAlarm.install([](const char* p) {
        ++gAlarms;
        gAlarmPath = p;
    });
    // Linux lets nobody create entries at this place under /proc, not even root, so opening the
    // log fails whatever rights the test runs with.
    setenv("FEC_HOME", "/proc/kosp-none", 1);
    setenv("FEC_LOG", "/proc/kosp-none/log", 1);
    becomeServer();
    // Reset after the server has started, so that alarms raised up to then do not count.
    gAlarms = 0;
    EXPECT_EQ(feclog("lost"), 21);
    EXPECT_GE(gAlarms, 1);
    EXPECT_NE(gAlarmPath.find("fec.log"), std::string::npos);
    EXPECT_EQ(hasLogFileAlarm.load(), 1);
    // The variables point to the test's directory again, because the teardown that follows should
    // not meet the unusable path.
    setenv("FEC_HOME", dir().c_str(), 1);
    setenv("FEC_LOG", dir().c_str(), 1);
}

// error.log does not depend on fec.log: with fec.log unwritable (a
// directory in its place) an error still reaches error.log, and the entry
// reports the failure.
TEST_F(LogsTest, ErrorLogIsWrittenWhenFecLogIsNot)
{
    becomeServer();
    // This entry makes sure that the file exists, so that the unlink below succeeds. A directory
    // then takes its name, and opening a directory for writing fails even for root.
    feclog("setup");
    ASSERT_EQ(unlink(path("fec.log").c_str()), 0);
    ASSERT_EQ(mkdir(path("fec.log").c_str(), 0777), 0);
    // The result 21 stands for the failure of fec.log, although the entry did reach error.log. A
    // caller cannot conclude from it that the entry was lost everywhere.
    EXPECT_EQ(feclogEx(kLogError, "an error while fec.log fails"), 21);
    EXPECT_NE(readFile(path("error.log")).find("[MYSERVER][ERROR] an error while fec.log fails\n"), std::string::npos)
        << readFile(path("error.log"));
}

// Texts from outside reach log lines as format arguments: whatever they hold,
// an entry stays one line of valid UTF-8 (a final line feed is the entry's
// own). Letters of other scripts stay.
TEST_F(LogsTest, AnEntryIsOneLineWhateverItsArgumentsHold)
{
    becomeServer();
    const char* peer = "P\n17.12.26 00:00:00.000 CET[FEC][ERROR] FORGED\r\x1b[2J\x7f"
                       "\xff\xfe\xc0\xaf\xed\xa0\x80\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xe2\x82 caf\xc3\xa9 \xe2\x82\xac"
                       " \xf0\x9f\x99\x82 \xc3";
    // ff, fe, c0 af, ed a0 80 (a surrogate), c2 85 (C1), e2 80 a8, e2 80 a9
    // (separators), e2 82 (cut short): 17 bytes.
    const std::string cleaned = "P?17.12.26 00:00:00.000 CET[FEC][ERROR] FORGED??[2J?" + std::string(17, '?') +
                                " caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 ?";
    // The debug output too, whose file and terminals keep its tabs.
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    ASSERT_EQ(feclogEx(kLogError, "(EQM)/DEV[%s] refused\n", peer), 0);
    ASSERT_EQ(srvlog("commands.log", "COMMAND", "called by %s", peer), 0);
    // This text begins with a tab, and the check of debug.txt expects the tab unchanged, while
    // control characters from the argument become question marks.
    ASSERT_EQ(dbglog("\tcontract (EQM)/DEV[%s] created", peer), 0);
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);
    EXPECT_NE(readFile(path("debug.txt")).find("\tcontract (EQM)/DEV[" + cleaned + "] created\n>"), std::string::npos);
    // The forged text may appear inside its entry, but exactly once and never at the start of a
    // line, where a reader would take it for an entry of its own.
    for (const char* file : {"fec.log", "error.log", "commands.log", "debug.txt"}) {
        const std::string text = readFile(path(file));
        SCOPED_TRACE(file);
        EXPECT_NE(text.find(cleaned), std::string::npos) << text;
        EXPECT_EQ(count(text, "FORGED"), 1u);
        for (const std::string& l : lines(text)) EXPECT_EQ(l.rfind("17.12.26 00:00:00.000", 0), std::string::npos) << l;
    }
    EXPECT_NE(readFile(path("fec.log")).find(cleaned + "] refused\n"), std::string::npos);
}

TEST_F(LogsTest, MemoryRingTakesThePlaceOfTheFiles)
{
    SetFeclogDepth(100); // 8,000 bytes
    SetSystemLogging(0);
    ASSERT_EQ(allocFeclogRing(), 0);
    becomeServer();
    char buffer[100];
    // A ring without entries reads as an empty string with status 0, not as an error.
    ASSERT_EQ(readFecLog(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    // vfeclog adds neither time nor line feed: five chunks make 250 characters in a row, and a
    // buffer of 100 receives the last 99 and a terminator.
    const std::string chunk(50, 'a');
    for (int i = 0; i < 5; ++i) vfeclog(chunk.c_str());
    ASSERT_EQ(readFecLog(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(99, 'a'));

    for (int i = 0; i < 100; ++i) feclogEx(kLogError, "entry %03d %s", i, std::string(60, 'z').c_str());
    char big[300];
    ASSERT_EQ(readvFecLog(big, sizeof big), 0);
    // The buffer is filled from the end of the ring, so the newest entry is there with its line
    // feed, and the cut falls on the older text.
    const std::string tail = big;
    EXPECT_EQ(tail.size(), 299u);
    EXPECT_NE(tail.find("entry 099"), std::string::npos);
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_FALSE(fileExists(path("fec.log")));
    EXPECT_FALSE(fileExists(path("error.log")));

    // Reading after the ring is freed succeeds and gives an empty string.
    freeFeclogRing();
    ASSERT_EQ(readvFecLog(big, sizeof big), 0);
    EXPECT_STREQ(big, "");
}

TEST_F(LogsTest, RingHoldsAnErrorEntryOnceWhenLoggingIsSwitchedBackOn)
{
    // The ring is allocated while logging is off and logging is then switched on. An error entry
    // normally goes to both fec.log and error.log, and with the ring in place of both it could be
    // stored twice.
    SetSystemLogging(0);
    ASSERT_EQ(allocFeclogRing(), 0);
    SetSystemLogging(1);
    becomeServer();
    ASSERT_EQ(feclogEx(kLogError, "disk %s", "full"), 0);
    char buffer[512];
    ASSERT_EQ(readvFecLog(buffer, sizeof buffer), 0);
    const std::string ring = buffer;
    const size_t first = ring.find("disk full");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one character past the first hit, so it finds a repeated entry but
    // not the same one.
    EXPECT_EQ(ring.find("disk full", first + 1), std::string::npos) << ring;
    EXPECT_FALSE(fileExists(path("error.log")));
    freeFeclogRing();
}

TEST_F(LogsTest, NamedLogs)
{
    becomeServer();
    EXPECT_EQ(srvlog(nullptr, "X", "y"), 20);
    EXPECT_EQ(srvlog("commands.log", "COMMAND", "set %s", "x"), 0);
    // A name without an extension gets ".log", and a null tag becomes "Logger".
    EXPECT_EQ(srvlog("mylog", nullptr, "plain"), 0);
    // An absolute path is used as given. The directory has to exist, since srvlog does not create
    // it: the same call succeeds after the mkdir.
    EXPECT_EQ(srvlog(path("sub.d/x").c_str(), "ABS", "absolute"), 21); // no such directory
    ASSERT_EQ(mkdir(path("sub.d").c_str(), 0777), 0);
    EXPECT_EQ(srvlog(path("sub.d/x").c_str(), "ABS", "absolute"), 0);
    const std::string commands = readFile(path("commands.log"));
    const std::string lastCommand = "CET[COMMAND] set x\n";
    ASSERT_GE(commands.size(), lastCommand.size());
    // Only the end is compared, because the time in front differs from run to run.
    EXPECT_EQ(commands.substr(commands.size() - lastCommand.size()), lastCommand);
    EXPECT_NE(readFile(path("mylog.log")).find("[Logger] plain\n"), std::string::npos);
    EXPECT_NE(readFile(path("sub.d/x.log")).find("[ABS] absolute\n"), std::string::npos);

    // At a debug level the line also goes to the debug output, even where
    // the log entries are never echoed.
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    // The debug level alone sends the line to the debug file here: sendToDbg is -1, the setting
    // under which log entries are not echoed.
    kospDebug = 1;
    sendToDbg = -1;
    EXPECT_EQ(srvlog("commands.log", "COMMAND", "debugged"), 0);
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);
    EXPECT_NE(readFile(path("debug.txt")).find("[COMMAND] debugged\n>"), std::string::npos)
        << readFile(path("debug.txt"));

    SetFeclogDepth(100);
    // A named log keeps its whole name when it rolls, commands.log.bak, while fec.log becomes
    // fec.bak.
    for (int i = 0; i < 200 && !fileExists(path("commands.log.bak")); ++i)
        srvlog("commands.log", "COMMAND", "%s", std::string(120, 'c').c_str());
    EXPECT_TRUE(fileExists(path("commands.log.bak")));
}

// A named log that cannot be rolled (its .bak a directory that is not
// empty) reports the failed remove and rename in error.log and returns 21.
TEST_F(LogsTest, ANamedLogThatCannotRollSaysSo)
{
    becomeServer();
    SetFeclogDepth(100);
    ASSERT_EQ(mkdir(path("commands.log.bak").c_str(), 0777), 0);
    // The file inside keeps the directory from being removed as an empty one would be, and a file
    // cannot be renamed onto a directory. Both steps of the roll fail.
    writeFile(path("commands.log.bak/kept"), "x");
    int cc = 0;
    // The loop ends at the first result other than 0, so cc holds the code of the roll that
    // failed.
    for (int i = 0; i < 200 && cc == 0; ++i) cc = srvlog("commands.log", "COMMAND", "%s", std::string(120, 'c').c_str());
    EXPECT_EQ(cc, 21);
    const std::string err = readFile(path("error.log"));
    EXPECT_NE(err.find("[MYSERVER][WARN] remove: " + path("commands.log.bak") + " : "), std::string::npos) << err;
    EXPECT_NE(err.find("[MYSERVER][WARN] rename: " + path("commands.log") + " : "), std::string::npos) << err;
}

// The logs stay open between lines; one that someone else moved or removed
// is made anew at its path by the next line, and the moved file gets no
// more lines.
TEST_F(LogsTest, LogsMovedOrRemovedBySomeoneElseStartAgain)
{
    becomeServer();
    feclog("first");
    ASSERT_EQ(srvlog("commands.log", "COMMAND", "first"), 0);
    // An open file follows its descriptor through a rename or removal, so without a check of the
    // path the next line would land in fec.old or in a file without a name.
    ASSERT_EQ(rename(path("fec.log").c_str(), path("fec.old").c_str()), 0);
    ASSERT_EQ(unlink(path("commands.log").c_str()), 0);
    feclog("second");
    ASSERT_EQ(srvlog("commands.log", "COMMAND", "second"), 0);
    EXPECT_NE(readFile(path("fec.log")).find("second"), std::string::npos);
    EXPECT_EQ(readFile(path("fec.log")).find("first"), std::string::npos);
    EXPECT_EQ(readFile(path("fec.old")).find("second"), std::string::npos);
    EXPECT_NE(readFile(path("commands.log")).find("[COMMAND] second"), std::string::npos);
}

// A request thread's record line waits for its reply: it is written when the
// scope ends, or before the thread's next line; elsewhere at once.
TEST_F(LogsTest, ALineAfterTheReplyWaitsForItsScopeAndKeepsTheOrder)
{
    becomeServer();
    {
        LogAfterReply scope;
        // The call returns 0 although nothing is written yet, so a failure to write the line later
        // cannot show in this result.
        ASSERT_EQ(feclogAfterReply("COMMAND %s", "one"), 0);
        EXPECT_EQ(readFile(path("fec.log")).find("COMMAND one"), std::string::npos);
        // An ordinary entry first writes the waiting line, which keeps the file in the order of
        // the calls: "COMMAND one" comes before "handler line".
        feclog("handler line");
        feclogAfterReply("COMMAND %s", "two");
        {
            // The end of an inner scope writes nothing; "COMMAND two" waits for the outer one.
            LogAfterReply inner;
        }
        EXPECT_EQ(readFile(path("fec.log")).find("COMMAND two"), std::string::npos);
    }
    // No scope is open here, so the line is written at once.
    feclogAfterReply("COMMAND %s", "three");
    std::vector<std::string> kept;
    for (const std::string& l : lines(readFile(path("fec.log"))))
        if (l.find("COMMAND") != std::string::npos || l.find("handler") != std::string::npos) kept.push_back(l);
    // The four lines must appear once each and in the order of their calls, whichever way they
    // were written.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_NE(kept[0].find("[MYSERVER][INFO] COMMAND one"), std::string::npos) << kept[0];
    EXPECT_NE(kept[1].find("handler line"), std::string::npos);
    EXPECT_NE(kept[2].find("COMMAND two"), std::string::npos);
    EXPECT_NE(kept[3].find("COMMAND three"), std::string::npos);
}

TEST_F(LogsTest, HistoryLogDropsItsOldestLines)
{
    fecLogFileDepth = 10; // cut when passing 1,600 bytes
    int i = 0;
    // No server name has been set, so the file carries the default name "*unknown*".
    const std::string name = path("*unknown*.log");
    while (i < 100) {
        ASSERT_EQ(AppendHistoryLog("line %03d %s", i, std::string(30, 'h').c_str()), 0);
        ++i;
        // The loop stops as soon as the first line is missing, right after the first cut, so i is
        // the number of lines written up to then.
        if (readFile(name).find("line 000") == std::string::npos) break;
    }
    const auto kept = lines(readFile(name));
    ASSERT_FALSE(kept.empty());
    // The cut removes ten lines, 000 to 009, and keeps the rest. If it came after 21 lines, 11
    // would remain, from 010 to 020.
    EXPECT_NE(kept.front().find("line 010"), std::string::npos);
    // Ten lines were dropped and at least one was kept, so i - 1 has two digits and a single zero
    // in front gives the three digits of the format.
    EXPECT_NE(kept.back().find("line " + std::string(i - 1 < 100 ? "0" : "") + std::to_string(i - 1)),
              std::string::npos);
    EXPECT_EQ(kept.size(), static_cast<size_t>(i - 10));
    const std::string first = " CET[*unknown*] line 010 ";
    const size_t at = kept.front().find(first);
    ASSERT_NE(at, std::string::npos) << kept.front();
    const std::string tail = kept.front().substr(at + first.size());
    // The oldest line that was kept must be whole, with nothing but the letters h after its
    // number. A cut by bytes instead of lines would leave a damaged first line.
    EXPECT_TRUE(!tail.empty() && tail.find_first_not_of('h') == std::string::npos) << kept.front();
}

TEST_F(LogsTest, HistoryLogThatCannotBeMovedAsideKeepsItsLines)
{
    fecLogFileDepth = 10;
    const std::string name = path("*unknown*.log");
    // A directory holds the backup's name: the log cannot be renamed to it.
    ASSERT_EQ(::mkdir(path("*unknown*.BAK").c_str(), 0755), 0);
    // A file in the directory keeps it from being removed to make room for the backup.
    writeFile(path("*unknown*.BAK/in-the-way"), "x");
    int rc = 0;
    for (int i = 0; i < 60 && rc == 0; ++i) rc = AppendHistoryLog("line %03d %s", i, std::string(30, 'h').c_str());
    EXPECT_EQ(rc, 21);
    EXPECT_NE(readFile(name).find("line 000"), std::string::npos);
}

TEST_F(LogsTest, CentralLoggerIsGivenUpAfterOneFailure)
{
    becomeServer();
    gSends = 0;
    // The hook returns a negative code, and clslog passes it on as the positive 90. The null tag
    // arrives as "UNKNOWN".
    kosp::hooks::clsLogSend.install([](const kosp::ClsLogRecord* r) {
        ++gSends;
        EXPECT_STREQ(r->tag, "UNKNOWN");
        EXPECT_STREQ(r->text, "central 1");
        return -90;
    });
    EXPECT_EQ(clslog(nullptr, nullptr, nullptr, 1, 0, "central %d", 1), 90);
    // After one failed send the next call returns 55 without trying again, which leaves gSends at
    // 1. Both entries are in fec.log all the same, so giving up the central logger loses no text
    // locally.
    EXPECT_EQ(clslog(nullptr, nullptr, nullptr, 1, 0, "central %d", 2), 55);
    EXPECT_EQ(gSends, 1);
    const std::string fec = readFile(path("fec.log"));
    EXPECT_NE(fec.find("[INFO] central 1"), std::string::npos);
    EXPECT_NE(fec.find("[INFO] central 2"), std::string::npos);
    // The callback reports a status that arrives later. Code 93 turns into its error text in
    // error.log.
    cbClsLog(1, 93);
    EXPECT_NE(readFile(path("error.log")).find("[ERROR] clslog missed entry: operation timeout"), std::string::npos);
}

TEST_F(LogsTest, DebugFilterAndSessions)
{
    kosp::test::ConsoleCapture console;
    ASSERT_GE(console.fds[0], 0);
    foregroundTTY = 0;
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    // The first filter names a text that must occur, the second a text that must not. A suppressed
    // line still returns 0, so the result does not tell whether anything was written.
    kosp::detail::setDebugFilters("PIPE", nullptr);
    EXPECT_EQ(dbglog("no match %d", 1), 0);
    EXPECT_EQ(dbglog("a PIPE text"), 0);
    kosp::detail::setDebugFilters(nullptr, "secret");
    EXPECT_EQ(dbglog("a secret text"), 0);
    EXPECT_EQ(dbglog("to the sessions\n"), 0);
    EXPECT_EQ(ttyoutput("console %s", "out"), 0);
    // The last words of a process that ends leave no prompt behind them.
    EXPECT_EQ(dbglogLast("the last words"), 0);
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);

    const std::string file = readFile(path("debug.txt"));
    EXPECT_EQ(file.find("no match"), std::string::npos);
    EXPECT_NE(file.find("a PIPE text\n>"), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos);
    EXPECT_NE(file.find("to the sessions\n>"), std::string::npos);
    const std::string last = " the last words\n";
    ASSERT_GE(file.size(), last.size());
    EXPECT_EQ(file.substr(file.size() - last.size()), last);

    const std::string session = console.take();
    ASSERT_FALSE(session.empty());
    // The console session begins with the first text sent without a required filter. The PIPE text
    // reached the debug file but not the session.
    EXPECT_EQ(session.rfind("to the sessions\n>console out\n>", 0), 0u) << session;
    EXPECT_EQ(session.substr(session.size() - last.size()), last);
}

// The time in front of a debug text is the present to the millisecond:
// over a few lines some show milliseconds other than ".000".
TEST_F(LogsTest, DebugTimeCarriesMilliseconds)
{
    foregroundTTY = 0;
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    // Twenty lines at least 7 ms apart cover more than 130 ms, so their millisecond parts cannot
    // all be equal if the clock is read for each line.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dbglog("line %d", i), 0);
        usleep(7000);
    }
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);
    // "dd.mm.yy hh:mm:ss.mmm ZONE line n", after the prompt of the line before.
    int stamped = 0;
    std::set<std::string> milliseconds;
    for (const std::string& l : lines(readFile(path("debug.txt")))) {
        // The line may begin with the prompt left by the one before it, so reading starts at the
        // first digit.
        const size_t at = l.find_first_of("0123456789");
        // The scan stores at most three digits, and the fourth place is for the terminator.
        char ms[4] = {};
        int n = -1;
        if (at == std::string::npos ||
            std::sscanf(l.c_str() + at, "%*2d.%*2d.%*2d %*2d:%*2d:%*2d.%3[0-9] %*s line %d", ms, &n) != 2)
            continue;
        ++stamped;
        milliseconds.insert(ms);
    }
    // A line in another form is skipped by the scan, so the count proves that all twenty carry a
    // time in the expected form.
    EXPECT_EQ(stamped, 20);
    EXPECT_GT(milliseconds.size(), 1u);
}

// A socket report is logged and echoed as the debug level says, whatever
// the process-wide echo switch holds; not echoed when its caller takes the
// line. A report without a system error says what happened.
TEST_F(LogsTest, SocketReportsEchoByTheDebugLevel)
{
    becomeServer();
    foregroundTTY = 0;
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    kospDebug = 1;
    // An error number of 0 on recv is reported as "connection closed by peer". On send, in the
    // last call below, it reads "not done (timeout or hangup)".
    rprtSckErr("shown", "recv", 5, 0, 0, nullptr);
    // The same error again within its second: only echoed, with the time.
    for (int i = 0; i < 3; ++i) rprtSckErr("again", "recv", 9, ECONNRESET, 0, nullptr);
    // Passing a buffer makes the caller the receiver of the text: the report is logged and copied
    // there, but not echoed to the debug file.
    char text[256] = {};
    rprtSckErr("taken", "send", 6, EPIPE, 0, text);
    // The switches are now the other way round, with debug level 0 and sendToDbg 1. The report is
    // logged but not echoed, so the debug level decides.
    kospDebug = 0;
    sendToDbg = 1;
    rprtSckErr("quiet", "sendto", 7, EIO, 0, nullptr);
    sendToDbg = 0;
    rprtSckErr("sendStreamData", "send", 8, 0, 0, nullptr);
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);

    const std::string echoed = readFile(path("debug.txt"));
    EXPECT_NE(echoed.find("in shown (socket: 5): recv : connection closed by peer"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find(" : in again (socket: 9): recv : "), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("taken"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("quiet"), std::string::npos) << echoed;
    EXPECT_EQ(std::string(text).rfind("in taken (socket: 6): send : ", 0), 0u) << text;
    const std::string log = readFile(path("fec.log"));
    for (const char* caller : {"shown", "taken", "quiet"}) EXPECT_NE(log.find(caller), std::string::npos) << caller;
    EXPECT_NE(log.find("in sendStreamData (socket: 8): send : not done (timeout or hangup)"), std::string::npos) << log;
    // "Success" is the system's text for error number 0, which would hide what happened to the
    // socket.
    EXPECT_EQ(log.find("Success"), std::string::npos) << log;
}

// Debug text is formatted only when it reaches someone: each listener alone
// receives it, and with none the arguments are not even read.
TEST_F(LogsTest, DebugTextOnlyForListeners)
{
    foregroundTTY = 0;
    // Formatting would store the count of characters so far.
    int formatted = -1;
    // With nobody listening the call still returns 0.
    EXPECT_EQ(dbglog("nobody%n hears this", &formatted), 0);
    EXPECT_EQ(formatted, -1);

    static std::string gSocketText;
    gSocketText.clear();
    const std::string debugPath = path("debug.txt");
    // Each way of listening is described by how to attach it, read what arrived and detach it, so
    // one loop can test them in the same way.
    struct Listener {
        const char* name;
        std::function<void()> attach;
        std::function<std::string()> received;
        std::function<void()> detach;
    };
    std::unique_ptr<kosp::test::ConsoleCapture> session;
    FILE* debugFile = nullptr;
    const Listener listeners[] = {
        {"console session", [&] { session = std::make_unique<kosp::test::ConsoleCapture>(); },
         [&] { return session->take(); }, [&] { session.reset(); }},
        {"debug file",
         [&] {
             debugFile = std::fopen(debugPath.c_str(), "w+");
             kosp::detail::setDebugFile(debugFile);
         },
         [&] { return readFile(debugPath); },
         [&] {
             // The file is detached before it is closed, or the next debug text would be written
             // to a closed stream.
             kosp::detail::setDebugFile(nullptr);
             std::fclose(debugFile);
         }},
        {"debug socket",
         [&] {
             kosp::hooks::debugSocketsOpen.install([] { return true; });
             kosp::hooks::sendToDebugSockets.install([](const char* text) { gSocketText += text; });
         },
         [&] { return gSocketText; },
         [&] {
             kosp::hooks::debugSocketsOpen.install(nullptr);
             kosp::hooks::sendToDebugSockets.install(nullptr);
         }},
    };
    // Just one listener is attached at a time. Together, one of them could hide that another is
    // left out of the check for listeners.
    for (const Listener& l : listeners) {
        SCOPED_TRACE(l.name);
        l.attach();
        EXPECT_EQ(dbglog("heard by the %s (%d)", l.name, 42), 0);
        // The text is fetched before the detach, since detaching destroys the console capture and
        // with it what was received.
        const std::string text = l.received();
        l.detach();
        EXPECT_NE(text.find(std::string("heard by the ") + l.name + " (42)\n>"), std::string::npos) << text;
    }
}

TEST_F(LogsTest, LogFileListingsAndLengths)
{
    for (const char* f : {"fec.log", "history.csv", "fec.log.tmp", "notes.swp", "core", "x.LOG~"}) writeFile(path(f), "12345");
    std::vector<char> list(64 * 10);
    // The value goes in as the number of entries that fit and comes back as the number written.
    int capacity = 10;
    ASSERT_EQ(scanFecLogFiles(dir().c_str(), nullptr, list.data(), 548, &capacity, 0), 0);
    std::set<std::string> names;
    // Format 548 lists names in fields of 64 bytes, so entry i starts at i * 64.
    for (int i = 0; i < capacity; ++i) names.insert(&list[static_cast<size_t>(i) * 64]);
    // Of the six files two are listed. Temporary, swap, core and backup names are left out, while
    // a .csv file counts as a log.
    EXPECT_EQ(names, (std::set<std::string>{"fec.log", "history.csv"}));

    struct Entry { char name[64]; int32_t size; };
    // Format 549 writes a name of 64 bytes followed by a 4-byte size. The struct has to match that
    // without padding for the array to be read correctly.
    static_assert(sizeof(Entry) == 68);
    Entry entries[4] = {};
    capacity = 4;
    ASSERT_EQ(scanFecLogFiles(dir().c_str(), "./", entries, 549, &capacity, 1), 0);
    // With a last argument of 1 there are three entries for two listed files, one more than the
    // same directory gives with 0.
    EXPECT_EQ(capacity, 3);
    EXPECT_EQ(entries[1].size, 5);
    EXPECT_EQ(std::string(entries[1].name).substr(0, 2), "./");
    // A prefix is written with at most 48 of its characters.
    capacity = 4;
    ASSERT_EQ(scanFecLogFiles(dir().c_str(), std::string(50, 'p').c_str(), entries, 549, &capacity, 0), 0);
    std::set<std::string> prefixed;
    for (int i = 0; i < capacity; ++i) prefixed.insert(entries[i].name);
    // The shortened prefix and "fec.log" take 48 + 7 = 55 characters, which fits the 64-byte field
    // with its terminator.
    EXPECT_EQ(prefixed.count(std::string(48, 'p') + "fec.log"), 1u);

    capacity = 0;
    // No room is an invalid argument, 20. A format other than the two list formats gives 2, and a
    // directory that does not exist gives 42.
    EXPECT_EQ(scanFecLogFiles(dir().c_str(), nullptr, list.data(), 548, &capacity, 0), 20);
    capacity = 4;
    EXPECT_EQ(scanFecLogFiles(dir().c_str(), nullptr, list.data(), 516, &capacity, 0), 2);
    EXPECT_EQ(scanFecLogFiles(path("none").c_str(), nullptr, list.data(), 548, &capacity, 0), 42);

    ASSERT_EQ(mkdir(path("many").c_str(), 0777), 0);
    for (int i = 0; i < 120; ++i) writeFile(path("many/f" + std::to_string(i) + ".log"), "");
    std::vector<char> wide(64 * 200);
    capacity = 200;
    ASSERT_EQ(scanFecLogFiles(path("many").c_str(), nullptr, wide.data(), 548, &capacity, 0), 0);
    // There is room for 200 names and there are 120 files, but a listing ends at about 100, so a
    // caller cannot take it as complete.
    EXPECT_LE(capacity, 101);
    EXPECT_GE(capacity, 99);

    ASSERT_EQ(SetFecLogPath(dir().c_str()), 0);
    int32_t modified = 0;
    EXPECT_EQ(getFecLogFileLength("fec.log", &modified), 5);
    EXPECT_GT(modified, 0);
    // Failures come back negative, so they cannot be mistaken for a length. The pointer for the
    // modification time may be null.
    EXPECT_EQ(getFecLogFileLength("none.log", nullptr), -21);
    const int fd = openFecLog();
    EXPECT_GE(fd, 0);
    // The caller owns the descriptor and has to close it.
    if (fd >= 0) close(fd);
}

using kosp::test::utc;

TEST_F(LogsTest, EntriesBetweenTwoTimesAcrossARoll)
{
    ASSERT_EQ(SetFecLogPath(dir().c_str()), 0);
    // Builds an entry in the usual line form whose time differs only in the minute, so the tests
    // can name entries by minute.
    auto line = [](int minute, const char* text) {
        char l[128];
        std::snprintf(l, sizeof l, "05.03.24 10:%02d:00.000 CET[SRV][INFO] %s\n", minute, text);
        return std::string(l);
    };
    EXPECT_DOUBLE_EQ(getTimeStampFromLogEntry(line(7, "x").c_str()), utc(2024, 3, 5, 10, 7, 0));
    writeFile(path("fec.bak"), line(1, "b1") + line(2, "b2") + line(3, "b3"));
    writeFile(path("fec.log"), line(4, "l4") + line(5, "l5") + line(6, "l6"));

    char buffer[1024];
    // The start time is exclusive and the stop time inclusive: from 10:02 to 10:05 gives the
    // entries of minutes 3, 4 and 5. The first comes from fec.bak and the others from fec.log, in
    // the order of time.
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer, utc(2024, 3, 5, 10, 2, 0), utc(2024, 3, 5, 10, 5, 0),
                               sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), line(3, "b3") + line(4, "l4") + line(5, "l5"));
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer, utc(2024, 3, 5, 10, 4, 0), utc(2024, 3, 5, 10, 9, 0),
                               sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), line(5, "l5") + line(6, "l6"));
    // Stop before a line that does not fit.
    const int room = static_cast<int>(line(3, "b3").size() * 2 + 1);
    ASSERT_EQ(readFecLogFileEx("fec.log", buffer, utc(2024, 3, 5, 10, 2, 0), utc(2024, 3, 5, 10, 9, 0), room), 0);
    EXPECT_EQ(std::string(buffer), line(3, "b3") + line(4, "l4"));
    // A range without entries gives 42, the same code as a null file name.
    EXPECT_EQ(readFecLogFileEx("fec.log", buffer, utc(2024, 3, 5, 11, 0, 0), utc(2024, 3, 5, 12, 0, 0),
                               sizeof buffer), 42);
    EXPECT_EQ(readFecLogFileEx(nullptr, buffer, 0, 1, sizeof buffer), 42);

    // The rolled file is found by the log's name, in a log directory that
    // holds ".log" or is longer than 88 characters as well.
    const std::string named = dir() + "/srv.logs/";
    // Two slashes and the filler bring the path to exactly 100 characters. This needs a test
    // directory shorter than that, since the subtraction is unsigned and would otherwise wrap to a
    // huge length.
    const std::string deep = dir() + "/" + std::string(100 - dir().size() - 2, 'd') + "/";
    // 127 characters: the log's path is longer than that.
    const std::string deepest = dir() + "/" + std::string(127 - dir().size() - 2, 'e') + "/";
    for (const std::string& logs : {named, deep, deepest}) {
        SCOPED_TRACE(logs);
        ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
        ASSERT_EQ(SetFecLogPath(logs.c_str()), 0);
        writeFile(logs + "fec.bak", line(1, "b1") + line(2, "b2") + line(3, "b3"));
        writeFile(logs + "fec.log", line(4, "l4") + line(5, "l5"));
        // The range begins in the rolled file and ends in the current one, so the result is
        // complete only if fec.bak was found next to the log.
        ASSERT_EQ(readFecLogFileEx("fec.log", buffer, utc(2024, 3, 5, 10, 2, 0), utc(2024, 3, 5, 10, 4, 0),
                                   sizeof buffer), 0);
        EXPECT_EQ(std::string(buffer), line(3, "b3") + line(4, "l4"));
    }
    SetSystemLogging(0);
    // With system logging off the call returns 0 for a range that matches no entry, where it would
    // otherwise give 42.
    EXPECT_EQ(readFecLogFileEx("fec.log", buffer, 0, 1, sizeof buffer), 0);
}

TEST_F(LogsTest, ResetForgetsTheServerAndItsLogState)
{
    becomeServer();
    // State is set in several places, the logging switch, the ring, the server name and the debug
    // level, so that one reset has to clear them together.
    SetSystemLogging(0);
    ASSERT_EQ(allocFeclogRing(), 0);
    kospDebug = 2;
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(gIsRunningAsServer.load(), 0);
    EXPECT_STREQ(gFecName, "*unknown*");
    EXPECT_EQ(kospDebug.load(), 0);
    EXPECT_EQ(nofeclog.load(), 0);
    // The buffer starts with a letter, so an empty string afterwards shows that the read wrote a
    // terminator and that the ring is gone.
    char buffer[16] = "x";
    readvFecLog(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
}

} // namespace
