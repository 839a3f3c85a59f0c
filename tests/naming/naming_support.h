// Helpers shared by the naming tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "tests/fixtures/slapd/slapd_fixture.h"

namespace varim::test {

// A suite with a directory server of its own, started once for the suite:
// for tests that change the directory or must not share its connections.
class OwnSlapdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SlapdFixture(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    static inline SlapdFixture* server = nullptr;
};

// The local ports of this process's established TCP connections to a port
// of 127.0.0.1. Each socket of this process is asked itself: the kernel's
// connection table is read page by page while other tests open and close
// connections, so a reading of it can list one connection twice or miss it.
inline std::multiset<unsigned> client_ports_to(int server_port)
{
    std::multiset<unsigned> ports;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return ports;
    const int listing = dirfd(fds);
    while (const dirent* e = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == listing) continue;
        const int s = static_cast<int>(fd);
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in peer{}, local{};
        socklen_t peer_len = sizeof peer, local_len = sizeof local;
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer.sin_port) != server_port)
            continue;
        tcp_info info{};
        socklen_t info_len = sizeof info;
        if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0 || info.tcpi_state != TCP_ESTABLISHED)
            continue;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
            ports.insert(ntohs(local.sin_port));
    }
    closedir(fds);
    return ports;
}

// Waits up to 30 s until this process holds a connection to the directory
// that it did not hold `before`: a lookup of the one-thread pool is running
// (a paused directory answers nothing, but the kernel still accepts the
// connection).
inline bool lookup_running(int server_port, const std::multiset<unsigned>& before)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        bool fresh = false;
        for (unsigned port : client_ports_to(server_port)) fresh = fresh || before.count(port) == 0;
        if (fresh) break;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace varim::test
