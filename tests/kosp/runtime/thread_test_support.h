#pragma once
// Helpers of the runtime's thread tests: waiting for an event with a
// generous bound, loopback TCP pairs, hook stand-ins that restore themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kosp/runtime/threads.h"

namespace kosp::test {

// Polls the predicate until it holds or the bound passes; true when it held.
inline bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds bound = std::chrono::seconds(10))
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

} // namespace kosp::test
