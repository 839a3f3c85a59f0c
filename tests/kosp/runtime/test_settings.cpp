/*
 * Checks the runtime's process-wide settings: defaults, limits applied by setters, values taken
 * from environment variables, the user name, the time server host and the delay functions.
 * Settings outlive a single call, so the tests use kosp_runtime_reset() to return to the defaults
 * and let fixFecRepository() read the environment again. The hook functions capture nothing and
 * exchange values with the tests through file-level globals. The fixture then clears the hooks and
 * the listed variables, so that one test does not feed the next.
 */
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kosp::test::readFile;

class SettingsTest : public kosp::test::RuntimeTest {
protected:
    void TearDown() override
    {
        // Only the names in kEnv are cleared here. FEC_HOME, FEC_LOG and RDATE are not in the
        // list, so a test that changes one of them has to put it back itself.
        for (const char* v : kEnv) unsetenv(v);
        kosp::hooks::servicesInitialized.install(nullptr);
        kosp::hooks::setMinimumAllowedPollingInterval.install(nullptr);
        kosp::hooks::setFreeBlocksAlarmThreshold.install(nullptr);
        RuntimeTest::TearDown();
    }
    static constexpr const char* kEnv[] = {
        "FEC_LOGDEPTH", "FECLOGDEPTH", "LOGDEPTH", "FEC_WORKAREASIZE", "FEC_FILES_ALLOW_SCAN",
        "FEC_DIE_INUSE", "FEC_DIE_SOCKETERROR", "FEC_LAZY_SCHEDULING", "FEC_POLLRATE",
        "FEC_MINIMUM_FREE_DISKBLOCKS", "CONTROLUSER", "KOSP_STD_TIME_STR", "KOSP_DST_TIME_STR",
        "STD_TIME_STR", "DST_TIME_STR"};
};

// Read by the servicesInitialized hook on each call, so a test can switch between "not started"
// and "started" without installing the hook again.
int gStarted = 0;
int gPollRate = 0;
std::string gDiskPath;
int gDiskBlocks = 0;

TEST_F(SettingsTest, DefaultsAndSetters)
{
    EXPECT_EQ(GetDieOnAddressInUse(), 1);
    EXPECT_EQ(GetDieOnSocketError(), 1);
    EXPECT_EQ(GetDieOnFecIsAlias(), 0);
    EXPECT_EQ(GetCatchConsoleBreak(), 0);
    EXPECT_EQ(GetWorkAreaSize(), 65535);
    EXPECT_EQ(GetBurstLimit(), 1000);
    EXPECT_EQ(GetCycleDelay(), 1);
    EXPECT_EQ(GetFeclogDepth(), 1000);
    EXPECT_EQ(GetPutCommandsInFeclog(), 1);
    EXPECT_EQ(GetUseGlobalSynchronization(), 1);
    EXPECT_EQ(GetSystemLogging(), 1);
    EXPECT_EQ(GetSystemRequireAcknowledgments(), 1);
    EXPECT_EQ(GetLogFileAllowScan(), 1);
    EXPECT_EQ(getClockTickMilliseconds(), 10);

    // Out-of-range values are moved to the nearest limit instead of being refused: a burst limit
    // of 0 becomes 1, a delay of -5 becomes 0, a log depth of 50 becomes 100 and a scan mode of 7
    // becomes 2.
    SetBurstLimit(0);
    EXPECT_EQ(GetBurstLimit(), 1);
    SetCycleDelay(-5);
    EXPECT_EQ(GetCycleDelay(), 0);
    SetCycleMicroDelay(-1);
    EXPECT_EQ(GetCycleMicroDelay(), 0);
    SetFeclogDepth(50);
    EXPECT_EQ(GetFeclogDepth(), 100);
    SetLogFileAllowScan(7);
    EXPECT_EQ(GetLogFileAllowScan(), 2);
    // The setting is stored inverted: switching logging off sets nofeclog to 1.
    SetSystemLogging(0);
    EXPECT_EQ(nofeclog.load(), 1);
    SetSystemDataStamp(42);
    EXPECT_EQ(MakeSystemDataStamp(), 42);

    // Reading the flag also clears it, so the second call returns 0.
    SetDieAnotherDay(1);
    EXPECT_EQ(consumeDieAnotherDay(), 1);
    EXPECT_EQ(consumeDieAnotherDay(), 0);

    // The server's state reads "none" until the server answers.
    EXPECT_EQ(IsServerRunning(), 0);
    EXPECT_EQ(GetContractId("TSTEQM"), -1);
    EXPECT_EQ(GetLastContractId(), -1);
    EXPECT_EQ(GetLastContractTableId(), -1);
    EXPECT_EQ(GetContractAccessRate(-1), 0);
    EXPECT_EQ(KospLoadedDynamically(), 1);  // the library's load hook ran
}

TEST_F(SettingsTest, WorkAreaAndGlobalSynchronizationBeforeAndAfterTheStart)
{
    // The return value is the size in force, not the size asked for. 32768 is below the default
    // and yields 65535, while 200000 is larger and is taken.
    EXPECT_EQ(SetWorkAreaSize(32768), 65535);
    EXPECT_EQ(gIsRunningAsServer.load(), 1);
    EXPECT_EQ(SetWorkAreaSize(200000), 200000);
    kosp::hooks::servicesInitialized.install([] { return gStarted; });
    gStarted = 1;
    // Once the services are up, the request for 300000 changes nothing: the call returns the
    // earlier 200000 and logs a warning.
    EXPECT_EQ(SetWorkAreaSize(300000), 200000);
    EXPECT_NE(readFile(path("fec.log")).find("[WARN] work area size setting has no effect"), std::string::npos);
    // Here a nonzero result means refused, and the setting keeps its value of 1. The same call
    // succeeds as soon as gStarted is back at 0.
    EXPECT_NE(SetUseGlobalSynchronization(0), 0);
    EXPECT_EQ(GetUseGlobalSynchronization(), 1);
    gStarted = 0;
    EXPECT_EQ(SetUseGlobalSynchronization(0), 0);
    EXPECT_EQ(GetUseGlobalSynchronization(), 0);
    // The file is read anew because the text read above predates both synchronization messages.
    const std::string log = readFile(path("fec.log"));
    EXPECT_NE(log.find("attempt to set global synchronization to FALSE after server initialization !"),
              std::string::npos);
    EXPECT_NE(log.find("set global synchronization to FALSE via API"), std::string::npos);
}

TEST_F(SettingsTest, EnvironmentRows)
{
    struct Row { const char* name; const char* value; };
    // Limits apply to the environment too: 50 becomes 100 and 1000 becomes 4096. "full" selects
    // scan mode 2, "no" and "0x0" both read as off, and "/data|1234" is split at the bar into a
    // path and a block count.
    const Row rows[] = {
        {"FECLOGDEPTH", "50"}, {"FEC_WORKAREASIZE", "1000"}, {"FEC_FILES_ALLOW_SCAN", "full"},
        {"FEC_DIE_INUSE", "no"}, {"FEC_DIE_SOCKETERROR", "0x0"}, {"FEC_LAZY_SCHEDULING", "on"},
        {"FEC_POLLRATE", "25"}, {"FEC_MINIMUM_FREE_DISKBLOCKS", "/data|1234"},
    };
    for (const auto& r : rows) setenv(r.name, r.value, 1);
    // Both hooks must be in place before fixFecRepository(), which passes the poll rate and the
    // disk threshold on through them.
    kosp::hooks::setMinimumAllowedPollingInterval.install([](int ms) { gPollRate = ms; });
    kosp::hooks::setFreeBlocksAlarmThreshold.install([](const char* p, int blocks) {
        gDiskPath = p;
        gDiskBlocks = blocks;
        return 0;
    });
    fixFecRepository();
    EXPECT_EQ(GetFeclogDepth(), 100);
    EXPECT_EQ(GetWorkAreaSize(), 4096);
    EXPECT_EQ(GetLogFileAllowScan(), 2);
    EXPECT_EQ(GetDieOnAddressInUse(), 0);
    EXPECT_EQ(GetDieOnSocketError(), 0);
    EXPECT_EQ(GetSystemSchedulePropertyLazy(), 1);
    EXPECT_EQ(gPollRate, 25);
    EXPECT_EQ(gDiskPath, "/data");
    EXPECT_EQ(gDiskBlocks, 1234);
    EXPECT_EQ(std::string(GetFecHome()), dir() + "/");
    EXPECT_EQ(std::string(GetFecLogPath()), dir() + "/");

    // Once per process (until reset).
    setenv("FEC_FILES_ALLOW_SCAN", "TRUE", 1);
    fixFecRepository();
    EXPECT_EQ(GetLogFileAllowScan(), 2);
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(GetLogFileAllowScan(), 1);   // the default
    fixFecRepository();
    EXPECT_EQ(GetLogFileAllowScan(), 1);
    // "TRUE" gives 1, which is also the default, so it cannot show that the variable was read
    // after the reset. "yes" gives 0 and does show it.
    setenv("FEC_FILES_ALLOW_SCAN", "yes", 1);
    ASSERT_EQ(kosp_runtime_reset(), 0);
    fixFecRepository();
    EXPECT_EQ(GetLogFileAllowScan(), 0);
}

TEST_F(SettingsTest, HomeWithoutSlashAndLogFollowingIt)
{
    setenv("FEC_HOME", "/opt/fec", 1);
    // Without FEC_LOG the log path takes the value of the home directory, including the added
    // slash.
    unsetenv("FEC_LOG");
    fixFecRepository();
    EXPECT_STREQ(GetFecHome(), "/opt/fec/");
    EXPECT_STREQ(GetFecLogPath(), "/opt/fec/");

    ASSERT_EQ(kosp_runtime_reset(), 0);
    // The path has 141 characters with its leading slash. The result is limited to 128: the first
    // 127 characters and the closing slash at index 127.
    const std::string longHome(140, 'h');
    setenv("FEC_HOME", ("/" + longHome).c_str(), 1);
    fixFecRepository();
    EXPECT_EQ(std::strlen(GetFecHome()), 128u);
    EXPECT_EQ(GetFecHome()[127], '/');

    // An API setting wins over the environment.
    ASSERT_EQ(kosp_runtime_reset(), 0);
    ASSERT_EQ(SetFecHome("/srv/mine"), 0);
    fixFecRepository();
    EXPECT_STREQ(GetFecHome(), "/srv/mine/");
    // Later tests in this process expect both variables to name the test directory.
    setenv("FEC_HOME", dir().c_str(), 1);
    setenv("FEC_LOG", dir().c_str(), 1);
}

TEST_F(SettingsTest, WhoamiFromTheEnvironmentOrTheAccount)
{
    setenv("CONTROLUSER", "operator", 1);
    // Room for 16 characters and the terminator. The name is returned in upper case, both in the
    // buffer and as the result.
    char buffer[17] = {};
    EXPECT_STREQ(whoami(buffer), "OPERATOR");
    EXPECT_STREQ(buffer, "OPERATOR");
    EXPECT_STREQ(GetSystemUserName(), "OPERATOR");

    ASSERT_EQ(kosp_runtime_reset(), 0);
    unsetenv("CONTROLUSER");
    // Builds the expected name independently: the effective user's account name, cut to 16
    // characters, with ASCII letters raised to upper case.
    std::string expected = "UNKNOWN";
    if (const passwd* pw = getpwuid(geteuid())) {
        expected = std::string(pw->pw_name).substr(0, 16);
        for (char& c : expected)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_EQ(std::string(whoami(nullptr)), expected);

    // The whoami command prints the same account database's name for the
    // effective user: for a user it has no entry for, the command fails as
    // well, and the name is "UNKNOWN".
    if (geteuid() == 0 && getpwuid(54321) == nullptr) {
        // Root cannot take its user id back after setuid(), so the switch happens in a child
        // process. The child reports through its exit code, because a failed expectation there
        // would not reach the parent's test result. _exit() keeps it from running the parent's
        // exit handlers a second time.
        const pid_t child = fork();
        if (child == 0) {
            kosp_runtime_reset();
            const bool unknown = setuid(54321) == 0 && std::string(whoami(nullptr)) == "UNKNOWN" &&
                                 std::system("whoami >/dev/null 2>&1") != 0;
            _exit(unknown ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // A caller name set by the API is kept.
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(SetSystemUserName("CALLER"), 0);
    // Clears the "OPERATOR" left from above, so the comparison sees only what this call writes.
    std::memset(buffer, 0, sizeof buffer);
    whoami(buffer);
    EXPECT_STREQ(buffer, "CALLER");
    // A null name is refused and leaves the name in force.
    EXPECT_EQ(SetSystemUserName(nullptr), 20);
    EXPECT_STREQ(GetSystemUserName(), "CALLER");
}

TEST_F(SettingsTest, TimeServerHost)
{
    // Static because the global pointer keeps the address, not a copy of the text.
    static const char configured[] = "timehost";
    TimeServerHostPtr = configured;
    EXPECT_EQ(getTimeServerHost(), nullptr); // RDATE=NONE
    // RDATE takes precedence over the configured pointer, and its value NONE yields no host at
    // all. The pointer counts only while RDATE is unset.
    setenv("RDATE", "ntp.local", 1);
    EXPECT_STREQ(getTimeServerHost(), "ntp.local");
    unsetenv("RDATE");
    EXPECT_STREQ(getTimeServerHost(), "timehost");
    TimeServerHostPtr = nullptr;
    EXPECT_EQ(getTimeServerHost(), nullptr);
    setenv("RDATE", "NONE", 1);
}

TEST_F(SettingsTest, Delays)
{
    using Clock = std::chrono::steady_clock;
    // Zero and negative delays return 0 at once. The elapsed times below are checked only against
    // a lower bound, since the scheduler may wake the thread late.
    EXPECT_EQ(microsleep(0), 0);
    EXPECT_EQ(microsleep(-3), 0);
    EXPECT_GE(microsleep(20), 20);
    EXPECT_EQ(microsleep(200), 200);
    EXPECT_EQ(millisleep(0), 0);
    auto start = Clock::now();
    EXPECT_EQ(millisleep(15), 0);
    EXPECT_GE(Clock::now() - start, 15ms);
    start = Clock::now();
    hardDelay(5);
    EXPECT_GE(Clock::now() - start, 5ms);
}

} // namespace
