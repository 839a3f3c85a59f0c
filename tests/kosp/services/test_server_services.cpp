// Servers that make only the registration calls and SystemInit, linked with
// the services library: the README's smallest server as a process, and
// servers of the test process.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/name_server_responder.h"
#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "../server/server_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/config/regions.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/alarms/alarm_watch.h"

using namespace kosp;
using kosp::test::Call;

namespace {

// Calls done about every 20 ms until it returns true or ms milliseconds have passed. The deadline
// is looked at after a failed call, so done runs at least once even with ms = 0. The steady clock
// keeps a change of the system time from stretching or cutting the wait.
template <typename F>
bool waitFor(F done, int ms = test::kAnswerBoundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A lost answer and an answer without blocks both come back as a default Block, so that callers
// can index neither an empty list nor a missing packet.
test::Block firstBlock(const std::vector<std::vector<char>>& answer)
{
    const auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
    return blocks.empty() ? test::Block{} : blocks[0];
}

// Sends c alone in one packet under the given user name. That name is what the tests vary to be
// let in or refused: "OPERATOR" may write where "EVE" gets 105.
test::Block askUdp(int port, const Call& c, const char* user = "TESTER")
{
    return firstBlock(test::udpExchange(port, test::requestPacket(7, {c}, user), 1));
}

// Fills the output side and leaves access and the input fields at their defaults. A call that
// sends data sets access, sizeIn, formatIn and input itself, as writeDouble does.
Call read(const char* eqm, const char* device, const char* property, int size, int format, const char* tag = "")
{
    Call c;
    c.eqm = eqm;
    c.device = device;
    c.property = property;
    c.sizeOut = size;
    c.formatOut = format;
    c.tagOut = tag;
    return c;
}

// Asks for reading and writing in one call, so the answer may carry a double as well. The input is
// the 8 raw bytes of value in the byte order of this machine.
Call writeDouble(const char* eqm, const char* device, const char* property, double value)
{
    Call c = read(eqm, device, property, 1, FMT_DOUBLE);
    c.access = ACC_READ | ACC_WRITE;
    c.sizeIn = 1;
    c.formatIn = FMT_DOUBLE;
    c.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    return c;
}

// Here at is a byte offset, not an element index: the second int32 of an answer is at 4. Data too
// short for four bytes there gives 0. memcpy avoids an unaligned read.
int32_t int32At(const test::Block& b, size_t at)
{
    int32_t v = 0;
    if (b.data.size() >= at + 4) std::memcpy(&v, b.data.data() + at, 4);
    return v;
}

// The README's server as a process in its own home: started with a server
// name and a free port offset, stopped by SIGTERM.
class HallServer {
public:
    // Ends a child that is still running when an ASSERT leaves the test early, and reaps it so
    // that no zombie stays. The check on pid_ matters: kill with -1 would signal every process
    // this user may signal.
    ~HallServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Forks the server with its standard output on a pipe and returns true once "ready" has been
    // read from it. Configuration files have to be in home before this call, since the child
    // starts with home as its directory for everything.
    bool start(const std::string& home)
    {
        offset_ = test::freePortOffset();
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets SIGTERM when the parent goes away, so a crashed test run leaves no
            // server behind. The setting survives execl.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            close(out[0]);
            for (const char* name : {"FEC_HOME", "FEC_LOG", "KOSP_IPC_DIR", "KOSP_CACHE", "KOSP_HOME"})
                setenv(name, home.c_str(), 1);
            setenv("KOSP_STANDALONE", "TRUE", 1);
            setenv("RDATE", "NONE", 1);
            setenv("TZ", "UTC", 1);
            const std::string offset = std::to_string(offset_);
            // The offset goes as text in the second argument. The cast on the closing null is
            // needed because execl is variadic and a bare 0 could be passed as an int.
            execl(README_SERVER_PATH, "hall_server", "HALLFEC", offset.c_str(), static_cast<char*>(nullptr));
            // Reached when execl failed. _exit skips the exit handlers and buffered output copied
            // from the test process; 127 is the shell's status for a command that could not be
            // run.
            _exit(127);
        }
        // With the parent's copy of the write end open, a child that dies early would cause no end
        // of file, and the loop below would sit out its whole bound.
        close(out[1]);
        std::string said;
        pollfd p{out[0], POLLIN, 0};
        // The word may arrive split over several reads, so the text is collected before it is
        // searched. The bound applies to each silent stretch, not to the start as a whole.
        while (said.find("ready") == std::string::npos && poll(&p, 1, test::kAnswerBoundMs) > 0) {
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        return said.find("ready") != std::string::npos;
    }
    // SIGTERM; the exit status, -1 when it did not end within the bound.
    int stop()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // WNOHANG lets a server that hangs end in -1 instead of blocking the test. pid_ then stays
        // set, and the destructor kills the process.
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        // A death by signal is told apart as 128 plus its number: an unhandled SIGTERM, 15, gives
        // 143. A result of 0 therefore shows that the server ended by its own exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status once the process ended by itself, -1 when it did not
    // end within the bound.
    int waitExit()
    {
        int status = 0;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        // Cleared once the child is reaped, because the system may give its number to another
        // process, which the destructor must not kill.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Both ports are fixed bases moved by the same offset: an offset of 10 gives UDP 9013 and TCP
    // 8513.
    int udpPort() const { return 9003 + offset_; }
    int tcpPort() const { return 8503 + offset_; }

private:
    pid_t pid_ = -1;
    int offset_ = 0;
};

// One line on the server's console socket; the answer that contains want,
// or "" when none came within the bound.
std::string consoleLine(const std::string& socketPath, const char* line, const char* want)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un self{}, server{};
    self.sun_family = server.sun_family = AF_UNIX;
    // The client end is bound to a path of its own, the server's path plus this process id, so
    // that test processes running side by side do not collide.
    const std::string own = socketPath + "." + std::to_string(getpid());
    std::snprintf(self.sun_path, sizeof self.sun_path, "%s", own.c_str());
    std::snprintf(server.sun_path, sizeof server.sun_path, "%s", socketPath.c_str());
    // A socket file left by an earlier process with the same id would make bind fail.
    unlink(own.c_str());
    std::string said;
    // The steps run in this order and stop at the first failure, which leaves said empty and falls
    // through to the common cleanup. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that would end the test.
    if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 && chmod(own.c_str(), 0700) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(s, line, std::strlen(line), MSG_NOSIGNAL) > 0) {
        pollfd p{s, POLLIN, 0};
        // Reads on until want has come, because an answer can arrive in pieces and other output
        // may precede it. Silence for the bound or a closed connection ends the loop.
        while (said.find(want) == std::string::npos && poll(&p, 1, test::kAnswerBoundMs) > 0) {
            char buffer[512];
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            said.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    // Closing a bound Unix socket does not remove its file, so it is unlinked by name.
    unlink(own.c_str());
    return said.find(want) != std::string::npos ? said : "";
}

// Samples of the README server's history record between two times.
double historySamples(int port, double from, double to)
{
    // The input is a pair of times in seconds since the epoch, two doubles and so 16 bytes. The
    // first double of the answer is taken as the number of samples between them.
    Call c = read("HALEQM", "NORTH", "SETPOINT.HIST", 1, FMT_DOUBLE);
    c.sizeIn = 2;
    c.formatIn = FMT_DOUBLE;
    const double range[2] = {from, to};
    c.input.assign(reinterpret_cast<const char*>(range), reinterpret_cast<const char*>(range) + 16);
    // A refusal with code 105 becomes -105. A wait for two or more samples thus goes on after a
    // refusal, and a check for exactly 0 samples cannot be met by one.
    const test::Block b = askUdp(port, c);
    // A refusal shows as its negated code; an empty range is answered
    // without data.
    double samples = b.h.compCode != 0 ? -static_cast<double>(b.h.compCode) : 0;
    if (b.h.compCode == 0 && b.data.size() >= 8) std::memcpy(&samples, b.data.data(), 8);
    return samples;
}

// The history record of the README's server, sampled at the given rates.
void writeHallHistory(const std::string& file, const char* pollingAndArchive)
{
    // Writes the column line and one record. pollingAndArchive fills two columns at once:
    // "200,1000" gives POLLING_RATE 200 and ARCHIVE_RATE 1000, ahead of the fixed heartbeat,
    // tolerance and depths.
    test::writeFile(file, std::string("INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,"
                                      "HEARTBEAT,TOLERANCE,SHORT_DEPTH,LONG_DEPTH\n"
                                      "1,HALEQM,SETPOINT,NORTH,1,DOUBLE,") +
                              pollingAndArchive + ",0,0,600,1\n");
}

// Wall-clock seconds, because they are compared with sample times taken in the server's process; a
// steady clock would not match those.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class ReadmeServer : public test::ServerTest {};

TEST_F(ReadmeServer, AnswersWithItsServicesAndStopsCleanly)
{
    writeHallHistory(path("history.csv"), "200,1000");
    // Written before the start: from then on OPERATOR is the one name whose writes are accepted.
    test::writeFile(path("users.csv"), "USER_NAME\nOPERATOR\n");
    HallServer server;
    ASSERT_TRUE(server.start(dir()));
    const int port = server.udpPort();

    const test::Block description = askUdp(port, read("HALEQM", "NORTH", "SRVDESC", 64, FMT_CHAR));
    ASSERT_EQ(description.h.compCode, 0);
    // strnlen stops at the end of the data, since a text that fills its field comes without a
    // terminator.
    EXPECT_EQ(std::string(description.data.data(), strnlen(description.data.data(), description.data.size())),
              "temperature set points");
    EXPECT_EQ(askUdp(port, read("HALEQM", "NORTH", "NALARMS", 5, FMT_INT32)).h.compCode, 0);

    // Writes as the users file says.
    EXPECT_EQ(askUdp(port, writeDouble("HALEQM", "NORTH", "SETPOINT", 18.5), "EVE").h.compCode & 0xfff, 105);
    // The refusal above is compared in its low 12 bits, while a success has to be 0 in the whole
    // word.
    ASSERT_EQ(askUdp(port, writeDouble("HALEQM", "NORTH", "SETPOINT", 21.5), "OPERATOR").h.compCode, 0);

    // The history record of history.csv fills.
    EXPECT_TRUE(waitFor([&] { return historySamples(port, now() - 3600, now() + 10) >= 2; }));

    // A second of passes gives the cycle figures.
    test::Block stats;
    // stats lives outside the lambda so that the answer that ended the wait is the one checked
    // below. The int32 at byte 4 stays 0 until passes have been counted.
    EXPECT_TRUE(waitFor([&] {
        stats = askUdp(port, read("HALEQM", "NORTH", "SRVSTATS", 16, FMT_INT32));
        return stats.h.compCode == 0 && int32At(stats, 4) > 0;
    }));
    EXPECT_GE(int32At(stats, 8), int32At(stats, 4));   // the most passes of a second so far
    EXPECT_GE(int32At(stats, 0), 0);                    // busy percentage
    EXPECT_LE(int32At(stats, 0), 100);

    // ACTIVITY counts what arrived per transport; the asking read itself is a
    // UDP packet.
    const Call activity = read("HALEQM", "NORTH", "ACTIVITY", 68, FMT_STRUCT, "AQS");
    const test::Block before = askUdp(port, activity);
    ASSERT_EQ(before.h.compCode, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(askUdp(port, read("HALEQM", "NORTH", "SETPOINT", 1, FMT_DOUBLE)).h.compCode, 0);
    const test::Block afterUdp = askUdp(port, activity);
    // Four packets: the three SETPOINT reads and the second ACTIVITY read. The first ACTIVITY read
    // is already contained in before.
    EXPECT_EQ(int32At(afterUdp, 52) - int32At(before, 52), 4);
    EXPECT_EQ(int32At(afterUdp, 56), int32At(before, 56));
    {
        // The inner block closes the connection before the counters are read again. Each request
        // waits for its answer, so both have been counted by then.
        test::TcpClient tcp(server.tcpPort());
        ASSERT_TRUE(tcp.connected());
        for (int i = 0; i < 2; ++i) {
            tcp.send(test::requestPacket(7, {read("HALEQM", "NORTH", "SETPOINT", 1, FMT_DOUBLE)}));
            ASSERT_FALSE(tcp.receive(test::kAnswerBoundMs).empty());
        }
    }
    const test::Block afterTcp = askUdp(port, activity);
    // Just the asking read came by UDP; the two SETPOINT reads show up in the TCP counter at byte
    // 56.
    EXPECT_EQ(int32At(afterTcp, 52) - int32At(afterUdp, 52), 1);
    EXPECT_GE(int32At(afterTcp, 56) - int32At(afterUdp, 56), 2);
    EXPECT_EQ(int32At(afterTcp, 60), 0);   // IPX
    EXPECT_EQ(int32At(afterTcp, 64), 0);   // SPS

    // A status of 0 rather than 143 shows that the server handled SIGTERM and shut down by itself.
    EXPECT_EQ(server.stop(), 0);
}

// The README's server, with no hook of its own: the console idles its
// cycle (no history is recorded meanwhile) and an administrator's remote
// exit ends it with the code asked.
TEST_F(ReadmeServer, IdlesFromTheConsoleAndEndsOnARemoteExit)
{
    writeHallHistory(path("history.csv"), "100,100");
    // BOSS is the administrator whose remote exit is accepted further down; the file must be there
    // before the server starts.
    test::writeFile(path("admins.csv"), "USERS\nBOSS\n");
    HallServer server;
    ASSERT_TRUE(server.start(dir()));
    const int port = server.udpPort();
    const std::string console = dir() + "/HALLFEC.ipc";
    // The history has to be filling before the cycle is idled, or an empty idle interval would
    // prove nothing.
    ASSERT_TRUE(waitFor([&] { return historySamples(port, now() - 3600, now() + 10) >= 2; }));

    // Waiting for the echoed state makes sure the command has been taken before the clock is read.
    ASSERT_NE(consoleLine(console, "set serveridle = TRUE\n", "Server Cycle Idle : TRUE"), "");
    // With the command answered at second 100, the interval checked runs from 101 to about 103:
    // the sleep takes three seconds and the first is left out.
    const double idleFrom = now() + 1;   // a pass under way finishes
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleTo = now();
    ASSERT_NE(consoleLine(console, "set serveridle = FALSE\n", "Server Cycle Idle : FALSE"), "");
    // Served again: the history records anew, and nothing was recorded
    // while the cycle was idle.
    EXPECT_TRUE(waitFor([&] { return historySamples(port, idleTo, now() + 10) >= 2; }));
    // Checked after new samples have appeared, so the zero means a gap in a working history and
    // not a history that had stopped for good.
    EXPECT_EQ(historySamples(port, idleFrom, idleTo), 0);
    test::Block stats;
    EXPECT_TRUE(waitFor([&] {
        stats = askUdp(port, read("HALEQM", "NORTH", "SRVSTATS", 16, FMT_INT32));
        return stats.h.compCode == 0 && int32At(stats, 4) > 0;
    }));

    Call exit = read("HALEQM", "NORTH", "SRVEXIT", 0, FMT_NULL);
    // Write access with one int32 of input and no output: the input is the exit code asked for. It
    // is not 0, so that it differs from the status of an ordinary stop.
    exit.access = ACC_WRITE;
    exit.sizeIn = 1;
    exit.formatIn = FMT_INT32;
    const int32_t code = 3;
    exit.input.assign(reinterpret_cast<const char*>(&code), reinterpret_cast<const char*>(&code) + 4);
    // The refused call comes first. That BOSS is answered next also shows that EVE's attempt did
    // not end the server.
    EXPECT_EQ(askUdp(port, exit, "EVE").h.compCode & 0xfff, 105);
    EXPECT_EQ(askUdp(port, exit, "BOSS").h.compCode, 0);
    EXPECT_EQ(server.waitExit(), 3);
    // The log is read after the process has been reaped, so the lines of its shutdown are already
    // written.
    const std::string log = test::readFile(path("fec.log"));
    for (const char* line : {"remote exit from BOSS", "Stopping KOSP process ...", "stopping equipment module HALEQM"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("no server services linked"), std::string::npos);
}

// Module callback that answers 1 to whatever property is asked. Without room for output it returns
// 0, success, and leaves out alone.
int noEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    const double v = 1;
    return out->elementCount > 0 ? PutValuesFromDoubleEx(out, &v, 1, 0) : 0;
}

// A server of the test process, started with SystemInit alone.
class InProcessServices : public test::ServerTest {
protected:
    // The server stops before the name server responder is destroyed, so it does not lose its peer
    // while running. The variables and the idle flag belong to the whole test process and would
    // otherwise reach the next test.
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        ns_.reset();
        for (const char* v : {"KOSP_ENS", "KOSP_STANDALONE", "KOSP_HOME", "KOSP_CACHE", "FEC_ADDRESS"}) unsetenv(v);
        server::SetInitializeIdle(0);
        ServerTest::TearDown();
    }
    // Variables the server should see are set before this call, because the first registration
    // reads the environment. A failed ASSERT leaves this helper but not the calling test.
    void registerFec(const char* name)
    {
        offset_ = test::freePortOffset();
        ASSERT_EQ(server::RegisterFecInformation(name, "", "SVCCTX", "", "", "", "", offset_), 0);
    }
    // started_ is set before the wait, so TearDown stops the server even if the last-minute
    // initialisation does not finish in time. The wait keeps tests from asking too early.
    void start()
    {
        ASSERT_EQ(server::SystemInit(), 0);
        started_ = true;
        ASSERT_TRUE(waitFor([] { return hooks::lastMinuteInitDone() != 0; }));
    }
    test::Block ask(const Call& c, const char* user = "TESTER") { return askUdp(9003 + offset_, c, user); }
    std::unique_ptr<test::NameServerResponder> ns_;
    int offset_ = 0;
    bool started_ = false;
};

TEST_F(InProcessServices, ModuleRegisteredLateIsAnnouncedToTheNameServer)
{
    ns_ = std::make_unique<test::NameServerResponder>();
    setenv("KOSP_ENS", ("127.0.0.1:" + std::to_string(ns_->port() - 9003)).c_str(), 1);
    setenv("KOSP_STANDALONE", "FALSE", 1);
    setenv("FEC_ADDRESS", "127.0.0.1", 1);
    setenv("KOSP_HOME", dir().c_str(), 1);
    setenv("KOSP_CACHE", dir().c_str(), 1);
    registerFec("LATEFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("EARLYEXP", "ERLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    start();
    // Searches the EXPORT registrations received so far for the name anywhere in their raw bytes,
    // so it can be called repeatedly while more arrive.
    auto announced = [&](const char* exportName) {
        for (const auto& r : ns_->registrations())
            if (r.property == "EXPORT" && std::string(r.data.begin(), r.data.end()).find(exportName) != std::string::npos)
                return true;
        return false;
    };
    // The first announcement must be complete before the second module is registered; otherwise
    // LATEEXP could go out together with EARLYEXP and prove nothing about late modules.
    ASSERT_TRUE(waitFor([&] { return announced("EARLYEXP") && server::ExportsRegistered.load() == 1; }));
    ASSERT_EQ(server::RegisterEquipmentModule("LATEEXP", "LATEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return announced("LATEEXP"); }));
    // The late module answers too.
    EXPECT_EQ(ask(read("LATEQM", "#0", "SRVDESC", 64, FMT_CHAR)).h.compCode, 0);
}

TEST_F(InProcessServices, ModulesStartIdleWhenAsked)
{
    registerFec("IDLEFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("IDLEEXP", "IDLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(server::RegisterProperty("IDLEQM", "VALUE", 1, FMT_DOUBLE, ACC_READ, ""), 0);
    // Has to come before SystemInit to affect how the modules start. TearDown sets it back to 0.
    server::SetInitializeIdle(1);
    start();
    EXPECT_EQ(GetServerIdleState("IDLEQM"), 1);
    EXPECT_EQ(ask(read("IDLEQM", "#0", "VALUE", 1, FMT_DOUBLE)).h.compCode & 0xfff, 163);
    // Clearing the state of this one module is enough to turn the refusal 163 into an answer,
    // without a restart.
    SetServerIdleState("IDLEQM", 0);
    EXPECT_EQ(ask(read("IDLEQM", "#0", "VALUE", 1, FMT_DOUBLE)).h.compCode, 0);
}

TEST_F(InProcessServices, StandAloneServerNeverCallsACentralAlarmServer)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    registerFec("ALONEFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("ALONEEXP", "ALNEQM", 2, noEqm, nullptr, nullptr, 0, nullptr), 0);
    start();
    ASSERT_EQ(alarms::RemoveAllAlarms("ALNEQM"), 0);
    // A module registered now is initialised at once.
    ASSERT_EQ(server::RegisterEquipmentModule("LATEEXP", "LATEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(server::getRegionRules("ALNEQM"), 164);
    const std::string log = path("fec.log");
    // A check that something is absent from the log needs a moment to look at. The initialisation
    // of the late module supplies it, coming after the alarms were removed.
    ASSERT_TRUE(waitFor([&] { return test::readFile(log).find("LATEQM marked as initialized") != std::string::npos; }));
    EXPECT_EQ(test::readFile(log).find("clear CAS Alarm List"), std::string::npos);
    EXPECT_EQ(alarms::gRequireReadFromCAS.load(), 0);
    EXPECT_EQ(server::getExportListItem("ALNEQM")->alarms.casCleared, 0);
}

TEST_F(InProcessServices, AccessLockShortensOtherClientsOfExclusiveProperties)
{
    registerFec("LOCKFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("LOCKEXP", "LCKEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(server::RegisterProperty("LCKEQM", "SECRET", 1, FMT_DOUBLE, ACC_READ | ACC_XREAD, ""), 0);
    ASSERT_GE(server::RegisterProperty("LCKEQM", "OPEN", 1, FMT_DOUBLE, ACC_READ, ""), 0);
    start();
    // Two sockets make two clients, so that each property ends up with two consumers and the lock
    // can favour one of them.
    test::UdpClient owner, other;
    for (const char* property : {"SECRET", "OPEN"}) {
        Call subscribe = read("LCKEQM", "#0", property, 1, FMT_DOUBLE);
        subscribe.mode = 3;   // TIMER, rarely delivered: each delivery counts a renewal down
        subscribe.interval = 10000;
        owner.send(9003 + offset_, test::requestPacket(7, {subscribe}));
        other.send(9003 + offset_, test::requestPacket(7, {subscribe}));
    }
    // The renewal counts of each client of a property's contract.
    auto renewals = [](const char* property) {
        std::vector<int> counts;
        // The server's threads change this table, so it is walked under its mutex. The counts are
        // copied out and no pointer outlives the lock. A failed wait gives an empty list, which
        // the callers' waitFor simply retries.
        if (WaitForMutex(hClientTableMutex, -1) != 0) return counts;
        for (int i = 0; i < server::ncontracts.load(); ++i) {
            const server::ContractListEntry* c = server::ContractList[i];
            // Slots can be empty or free for reuse; neither holds a contract to count.
            if (c == nullptr || c->state == server::CS_AVAILABLE || std::strcmp(c->c.property, property) != 0) continue;
            for (const server::ContractConsumer* k = c->consumers; k != nullptr; k = k->next)
                counts.push_back(k->renewal);
        }
        ReleaseSystemMutex(hClientTableMutex);
        return counts;
    };
    ASSERT_TRUE(waitFor([&] { return renewals("SECRET").size() == 2 && renewals("OPEN").size() == 2; }));
    // Both counts must start above 1, or a count of 1 after the lock could have been there before
    // it.
    for (int n : renewals("SECRET")) ASSERT_GT(n, 1);

    Call lock = read("LCKEQM", "#0", "ACCESSLOCK", 0, FMT_NULL);
    lock.access = ACC_WRITE;
    lock.sizeIn = 2;
    lock.formatIn = FMT_INT16;
    // The input is the lock type, 1, and its duration of 30 seconds, as two int16 and so 4 bytes.
    // It goes out on the owner's socket, which makes that client the holder.
    const int16_t typeAndSeconds[2] = {1, 30};
    lock.input.assign(reinterpret_cast<const char*>(typeAndSeconds), reinterpret_cast<const char*>(typeAndSeconds) + 4);
    owner.send(9003 + offset_, test::requestPacket(7, {lock}));
    // The other client's subscription ends with its current renewal.
    ASSERT_TRUE(waitFor([&] {
        // The list does not say which count is whose, so either order passes: {1, 8} and {8, 1}
        // do, {8, 8} and {1, 1} do not. A single count above 1 means the other client has already
        // been dropped.
        const std::vector<int> r = renewals("SECRET");
        return (r.size() == 2 && (r[0] == 1) != (r[1] == 1)) || (r.size() == 1 && r[0] > 1);
    }));
    // The owner keeps its subscription, and so does everybody on other
    // properties.
    for (int n : renewals("OPEN")) EXPECT_GT(n, 1);
}

TEST_F(InProcessServices, SettingsRecordShowsBurstsAndScheduling)
{
    registerFec("SETFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("SETEXP", "SETEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    SetBurstLimit(12);
    SetCycleDelay(3);
    SetSystemSchedulePropertyLazy(1);
    start();
    const test::Block settings = ask(read("SETEQM", "#0", "SRVSETTINGS", 128, FMT_STRUCT, "SrvSetQy"));
    // Put back before the assertions, since a failed ASSERT would leave the test and the setting
    // would stay on for later ones.
    SetSystemSchedulePropertyLazy(0);
    ASSERT_EQ(settings.h.compCode, 0);
    // Offsets are in bytes of a record of 128, or 32 int32 values: byte 28 is element 7.
    EXPECT_EQ(int32At(settings, 28), 12);   // srvBurstLimit
    EXPECT_EQ(int32At(settings, 32), 3);    // srvBurstCycDly
    EXPECT_EQ(int32At(settings, 56), 1);    // srvLazySched
}

// The environment is read with the first registration, before SystemInit:
// what it says reaches the settings all the same.
TEST_F(InProcessServices, EnvironmentReachesTheSettingsInTheRegistrationOrder)
{
    setenv("FEC_POLLRATE", "50", 1);
    setenv("FEC_REMOTE_MANAGEMENT", "TRUE", 1);
    registerFec("ENVFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("ENVEXP", "ENVEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // Removed before SystemInit, so the values checked below can come from nowhere but the reading
    // done at registration.
    unsetenv("FEC_POLLRATE");
    unsetenv("FEC_REMOTE_MANAGEMENT");
    start();
    const test::Block settings = ask(read("ENVEQM", "#0", "SRVSETTINGS", 128, FMT_STRUCT, "SrvSetQy"));
    ASSERT_EQ(settings.h.compCode, 0);
    EXPECT_EQ(int32At(settings, 8), 50);       // minPollInterval
    EXPECT_EQ(int32At(settings, 120), 1);      // srvAllowRemote
    EXPECT_EQ(int32At(settings, 24), 1);       // ackOnChange: the server's own setting
    EXPECT_EQ(int32At(settings, 72), 65536);   // clnWorkArea
    SetSystemRequireAcknowledgments(0);
    // A second read of the record shows that the setter reaches a running server. The value is
    // then put back to 1 for later tests.
    EXPECT_EQ(int32At(ask(read("ENVEQM", "#0", "SRVSETTINGS", 128, FMT_STRUCT, "SrvSetQy")), 24), 0);
    SetSystemRequireAcknowledgments(1);
}

// Guards gWatchCaller, which the module callback writes while the server runs and the test reads
// from its own thread.
std::mutex gCallerLock;
std::string gWatchCaller;

int watchedEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    // GetCaller can return null; the last name seen is then kept. The text is copied under the
    // lock instead of keeping the pointer.
    if (const char* caller = server::GetCaller("WATEQM")) {
        std::lock_guard<std::mutex> lock(gCallerLock);
        gWatchCaller = caller;
    }
    const double level = 1;
    return out->elementCount > 0 ? PutValuesFromDoubleEx(out, &level, 1, 0) : 0;
}

TEST_F(InProcessServices, WatchSurveyReadsAsTheLocalAlarmCaller)
{
    registerFec("WATCHFEC");
    ASSERT_EQ(server::RegisterEquipmentModule("WATEXP", "WATEQM", 1, watchedEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(server::RegisterDeviceName("WATEQM", "TANK", 0), 0);
    ASSERT_GE(server::RegisterProperty("WATEQM", "LEVEL", 1, FMT_FLOAT, ACC_READ, ""), 0);
    start();
    // The braces zero the fields not set here. The callback's level of 1 lies between the warning
    // limits -8 and 8, so the watch reads without reaching a limit.
    alarms::AlarmWatchSettings limits{};
    limits.hiThreshold = 10;
    limits.hiwarnThreshold = 8;
    limits.loThreshold = -10;
    limits.lowarnThreshold = -8;
    ASSERT_EQ(alarms::AppendAlarmWatchTable("WATEQM", "LEVEL", "TANK", 1, FMT_FLOAT, 0, 5, 0, &limits), 0);
    // The test sends no read of LEVEL itself, so the name recorded comes from the survey of the
    // watch table.
    EXPECT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> lock(gCallerLock);
        return gWatchCaller == "LOCAL_ALARM";
    }));
}

} // namespace
