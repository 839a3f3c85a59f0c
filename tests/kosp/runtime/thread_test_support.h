#pragma once
// Helpers of the runtime's thread tests: waiting for an event with a
// generous bound, loopback TCP pairs, hook stand-ins that restore themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/threads.h"

namespace kosp::test {

inline bool runtimeThreadsEnded();

// The runtime fixture with the system mutexes made; at its end every runtime
// thread that a test started has ended.
class ThreadsFixture : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(runtimeThreadsEnded());
        RuntimeTest::TearDown();
    }
};

// Polls the predicate until it holds or the bound passes; true when it held.
inline bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds bound = std::chrono::milliseconds(kAnswerBoundMs))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool runtimeThreadsEnded()
{
    return waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; });
}

// A connected loopback TCP pair: first the accepted (server) side, then the
// client side.
struct TcpPair {
    int server = -1;
    int client = -1;
    TcpPair()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair()
    {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
};

// Installs a hook for the scope of a test and restores its default after.
template <typename HookT, typename F>
struct ScopedHook {
    HookT& hook;
    ScopedHook(HookT& h, F f) : hook(h) { hook.install(f); }
    ~ScopedHook() { hook.install(nullptr); }
};
template <typename HookT, typename F>
ScopedHook(HookT&, F) -> ScopedHook<HookT, F>;

// Console output, read through an attached console session (a pipe).
struct ConsoleCapture {
    int fds[2] = {-1, -1};
    ConsoleCapture()
    {
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        IPCfds[0] = fds[1];
        ipcClnLstSize.store(1);
    }
    ~ConsoleCapture()
    {
        ipcClnLstSize.store(0);
        close(fds[0]);
        close(fds[1]);
    }
    // What was written since the last call.
    std::string take()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// Threads of this process with the given name.
inline int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    closedir(tasks);
    return count;
}

} // namespace kosp::test
