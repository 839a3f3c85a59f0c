#include "kosp/net/command_pipe.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"

#include "kosp/runtime/runtime_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

class CommandPipe : public kosp::test::RuntimeTest {
protected:
    void SetUp() override
    {
        kosp::test::RuntimeTest::SetUp();
        installCommandPipeHooks();
        SetIpcSocketDirectory(dir().c_str());
        foregroundTTY.store(0);
    }
    void TearDown() override
    {
        closeCommandSocket();
        for (int i = ipcClnLstSize.load() - 1; i >= 0; --i) close(IPCfds[i]);
        ipcClnLstSize.store(0);
        SetIpcSocketDirectory(nullptr);
        gIsRunningAsServer.store(0);
        kosp::test::RuntimeTest::TearDown();
    }
    // One intake pass over the console sockets.
    void pass(int ms = 200)
    {
        pollfd set[16];
        const int n = kosp::hooks::addConsoleSocketsToSet(set, 0, 16);
        if (poll(set, static_cast<nfds_t>(n), ms) > 0) chkIpcClnLst(set, n);
    }
    // A session: connects and is accepted.
    int attach()
    {
        const int s = pipeConnect(path("CONSOLE.ipc").c_str());
        if (s > 0) pass(kosp::test::kAnswerBoundMs);
        return s;
    }
    // Sends a line and reads the answer up to its last prompt.
    std::string ask(int s, const std::string& line)
    {
        if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        pass(kosp::test::kAnswerBoundMs);
        return readAll(s);
    }
    static std::string readAll(int s, int ms = 200)
    {
        std::string out;
        pollfd p{s, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

TEST_F(CommandPipe, OpenCloseAndNames)
{
    EXPECT_EQ(OpenIpcPipe("1234"), 0);
    struct stat st{};
    ASSERT_EQ(stat(path("1234.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(OpenIpcPipe("1234"), 43);
    char name[33];
    EXPECT_EQ(GetIpcPipeName(name), 0);
    EXPECT_STREQ(name, "1234");
    EXPECT_EQ(CloseIpcPipe(nullptr), 0);
    EXPECT_FALSE(kosp::test::fileExists(path("1234.ipc")));
    EXPECT_EQ(GetIpcPipeName(name), 152);
    for (const char* bad : {"../x", "a/b", ".", "..", ""}) EXPECT_EQ(OpenIpcPipe(bad), 20) << bad;

    SetFecName("SRV1");
    gIsRunningAsServer.store(1);
    EXPECT_EQ(OpenIpcPipe("SRV1"), 0);
    EXPECT_EQ(CloseIpcPipe("SRV1"), 92);
    EXPECT_EQ(AcceptIPC(), 38);
}

TEST_F(CommandPipe, SessionsSetGetRepeatAndLimit)
{
    ASSERT_EQ(OpenIpcPipe("CONSOLE"), 0);
    int sessions[6];
    for (int i = 0; i < 5; ++i) {
        sessions[i] = attach();
        ASSERT_GT(sessions[i], 0);
    }
    EXPECT_EQ(ipcClnLstSize.load(), 5);
    EXPECT_NE(ask(sessions[0], "set burstlimit = 500\n").find("Burst Limit set to 500"), std::string::npos);
    EXPECT_NE(ask(sessions[0], "get BurstLimit\n").find("Burst Limit set at 500"), std::string::npos);
    EXPECT_NE(ask(sessions[0], "set burstlimit 500\n").find("Syntax: set name = value or get name"), std::string::npos);
    EXPECT_NE(ask(sessions[1], "!").find("Syntax: set name = value or get name"), std::string::npos);
    for (int i = 2; i < 5; ++i) readAll(sessions[i], 0);

    sessions[5] = attach();
    ASSERT_GT(sessions[5], 0);
    EXPECT_NE(readAll(sessions[5], kosp::test::kAnswerBoundMs).find("Maximum 5 clients exceeded"), std::string::npos);
    EXPECT_EQ(ipcClnLstSize.load(), 5);

    // A closed session is removed on the next pass.
    close(sessions[2]);
    pass(kosp::test::kAnswerBoundMs);
    EXPECT_EQ(ipcClnLstSize.load(), 4);
    char list[4096];
    GetMessageList(list, sizeof list);
    EXPECT_NE(std::string(list).find("Remote session closed"), std::string::npos);
    EXPECT_NE(ask(sessions[3], "get debug\n").find("Debug level"), std::string::npos);
    for (int i : {0, 1, 4, 5}) close(sessions[i]);
}

TEST_F(CommandPipe, SessionAddressAndUnixSockets)
{
    ASSERT_EQ(OpenIpcPipe("CONSOLE"), 0);
    const int s = attach();
    ASSERT_GT(s, 0);
    ASSERT_EQ(ipcClnLstSize.load(), 1);
    const int session = IPCfds[0];
    ASSERT_NE(whichUnixAddr(session), nullptr);
    EXPECT_EQ(std::string(whichUnixAddr(session)), path("CONSOLE.ipc"));
    EXPECT_TRUE(isUnixSocket(session));
    EXPECT_TRUE(isUnixSocket(ipcCmdSck));
    // The listening socket and the client's end are no sessions of this server.
    EXPECT_EQ(whichUnixAddr(ipcCmdSck), nullptr);
    EXPECT_EQ(whichUnixAddr(s), nullptr);
    EXPECT_EQ(whichUnixAddr(-1), nullptr);
    EXPECT_FALSE(isUnixSocket(s));
    close(s);
}

TEST_F(CommandPipe, PeerFileChecks)
{
    ASSERT_EQ(OpenIpcPipe("CONSOLE"), 0);
    // Not owner-only.
    int s = pipeConnect(path("CONSOLE.ipc").c_str());
    ASSERT_GT(s, 0);
    char own[160];
    std::snprintf(own, sizeof own, "%s/%09d", dir().c_str(), static_cast<int>(getpid()));
    chmod(own, 0777);
    EXPECT_EQ(pipeAccept(ipcCmdSck, nullptr), -4);
    close(s);
    // Older than 30 seconds.
    s = pipeConnect(path("CONSOLE.ipc").c_str());
    ASSERT_GT(s, 0);
    timeval old[2];
    gettimeofday(&old[0], nullptr);
    old[0].tv_sec -= 60;
    old[1] = old[0];
    utimes(own, old);
    EXPECT_EQ(pipeAccept(ipcCmdSck, nullptr), -5);
    close(s);
    // A good one.
    s = pipeConnect(path("CONSOLE.ipc").c_str());
    int uid = -1;
    const int accepted = pipeAccept(ipcCmdSck, &uid);
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(uid, static_cast<int>(geteuid()));
    EXPECT_FALSE(kosp::test::fileExists(own));
    close(accepted);
    close(s);
}

} // namespace

namespace {

// A session that goes away while its answer is written does not end the
// process: opening the command socket catches the broken-pipe signal where
// nothing else handles it, and leaves an application's own handling alone.
TEST_F(CommandPipe, SessionGoneWhileAnsweredLeavesTheProcessRunning)
{
    struct sigaction initial{}, fallback{}, now{};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &initial);
    ASSERT_EQ(OpenIpcPipe("CONSOLE"), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, sig_pipe);
    const int s = attach();
    ASSERT_GT(s, 0);
    close(s);
    ttyoutput("nobody reads this");
    ttyoutput("nor this");
    pass(kosp::test::kAnswerBoundMs);
    EXPECT_EQ(ipcClnLstSize.load(), 0);
    closeCommandSocket();

    fallback.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &fallback, nullptr);
    ASSERT_EQ(OpenIpcPipe("CONSOLE"), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGPIPE, &initial, nullptr);
}

// A local socket bound at path (listening, or left behind as by a server
// that ended): its descriptor.
int boundAt(const std::string& path, bool listening)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(s, 5) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// A console socket is live only while a process listens on that very file:
// beside the file a server left behind, a socket another user binds at a
// path that merely ends with ours (a blank before it), or whose name carries
// a whole forged line of the system's socket list, leaves the name free.
TEST_F(CommandPipe, OnlyAListenerOnTheFileItselfKeepsTheNameInUse)
{
    const std::string own = path("FORGED.ipc");
    for (const std::string& lead : {std::string("x "), std::string("y\n0: 2 0 10000 1 1 7 ")}) {
        close(boundAt(own, false));
        const std::string forger = path(lead) + own;
        ASSERT_LT(forger.size(), sizeof(sockaddr_un::sun_path)) << forger;
        std::filesystem::create_directories(forger.substr(0, forger.rfind('/')));
        const int listening = boundAt(forger, true);
        ASSERT_GE(listening, 0);
        EXPECT_EQ(OpenIpcPipe("FORGED"), 0) << lead;
        EXPECT_EQ(CloseIpcPipe("FORGED"), 0);
        close(listening);
    }
    // The listener on the file itself keeps it.
    ASSERT_EQ(OpenIpcPipe("FORGED"), 0);
    const int first = ipcCmdSck;
    ipcCmdSck = 0;
    EXPECT_EQ(OpenIpcPipe("FORGED"), 49);
    ipcCmdSck = first;
}

} // namespace
