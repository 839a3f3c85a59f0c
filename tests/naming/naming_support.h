// Helpers shared by the naming tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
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

// Socket inodes of this process: the connection table lists every
// process's sockets, and tests of other processes run at the same time.
inline std::set<std::string> own_socket_inodes()
{
    std::set<std::string> inodes;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return inodes;
    while (const dirent* e = readdir(fds)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(fds);
    return inodes;
}

// The local ports of this process's established TCP connections to a port
// of 127.0.0.1, read from the kernel's table.
inline std::multiset<unsigned> client_ports_to(int server_port)
{
    std::multiset<unsigned> ports;
    const std::set<std::string> own = own_socket_inodes();
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (remote.rfind("0100007F:", 0) == 0 && static_cast<int>(remote_port) == server_port && state == "01" &&
            own.count(inode) != 0)
            ports.insert(static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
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
