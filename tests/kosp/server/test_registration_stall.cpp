// The search for a name server and the registration with it (seconds when
// none answers) run beside the server pass: requests that arrive meanwhile,
// after a re-export or a restart, are all answered.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <set>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using RegistrationStall = test::DemoServerTest;

constexpr int kBoundMs = 30000;

Call counterRead(int id)
{
    Call c;
    c.property = "COUNTER";
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    c.id = id;
    return c;
}

// Sends n reads, 100 ms apart (the time a name-server search takes and
// more), then waits for their answers; the ids answered.
std::set<int> readsAnswered(test::UdpClient& client, int port, int n)
{
    for (int id = 1; id <= n; ++id) {
        client.send(port, test::requestPacket(7, {counterRead(id)}));
        usleep(100000);
    }
    std::set<int> answered;
    while (static_cast<int>(answered.size()) < n) {
        const std::vector<char> d = client.receive(kBoundMs);
        if (d.empty()) break;
        for (const test::Block& b : test::parseResponse7(d))
            if (b.h.compCode == 0) answered.insert(b.h.subId);
    }
    return answered;
}

// Whether a thread of the process has the name.
bool hasThread(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* t = readdir(d)) {
        std::ifstream comm(tasks + "/" + t->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(d);
    return found;
}

// A re-export, asked by a write of SRVREEXPORT.
Call reExport()
{
    Call c;
    c.property = "SRVREEXPORT";
    c.access = 2;   // WRITE
    c.id = 100;
    return c;
}

// Waits (30 s at most) until the server's registration thread runs.
bool registrationRuns(pid_t pid)
{
    for (int i = 0; i < 3000; ++i) {
        if (hasThread(pid, "SrvRegister")) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(RegistrationStall, ARequestIsAnsweredWhileTheRegistrationSearches)
{
    // No name server answers here: after a re-export the registration
    // searches the network for one for seconds, on a thread of its own. A
    // read sent meanwhile is answered while that search still runs.
    test::UdpClient client;
    Call reexport = reExport();
    client.send(server.udpPort(), test::requestPacket(7, {reexport}));
    ASSERT_TRUE(registrationRuns(server.pid()));
    client.send(server.udpPort(), test::requestPacket(7, {counterRead(1)}));
    bool answered = false;
    while (!answered) {
        const std::vector<char> d = client.receive(kBoundMs);
        if (d.empty()) break;
        for (const test::Block& b : test::parseResponse7(d)) answered |= b.h.subId == 1 && b.h.compCode == 0;
    }
    ASSERT_TRUE(answered);
    EXPECT_TRUE(hasThread(server.pid(), "SrvRegister"));
}

int linesWith(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(RegistrationStall, AReExportAskedDuringARegistrationIsNotLost)
{
    // Each search for a name server ends with one log line: one at the
    // start, one for the first re-export, one more for the re-export asked
    // while that search ran.
    const std::string log = dir() + "/fec.log";
    const std::string searched = "FindNameServerOnNetwork :";
    const int before = linesWith(log, searched);
    test::UdpClient client;
    Call reexport = reExport();
    client.send(server.udpPort(), test::requestPacket(7, {reexport}));
    ASSERT_TRUE(registrationRuns(server.pid()));
    reexport.id = 101;
    client.send(server.udpPort(), test::requestPacket(7, {reexport}));
    int after = before;
    for (int i = 0; i < 300 && after < before + 2; ++i) {
        usleep(100000);
        after = linesWith(log, searched);
    }
    EXPECT_GE(after, before + 2);
}

TEST_F(RegistrationStall, RequestsDuringAReExportAreAnswered)
{
    test::UdpClient client;
    Call reexport;
    reexport.property = "SRVREEXPORT";
    reexport.access = 2;   // WRITE
    reexport.id = 100;
    client.send(server.udpPort(), test::requestPacket(7, {reexport}));
    EXPECT_EQ(readsAnswered(client, server.udpPort(), 30).size(), 30u);
}

TEST_F(RegistrationStall, RequestsRightAfterARestartAreAnswered)
{
    ASSERT_TRUE(server.restart());
    test::UdpClient client;
    EXPECT_EQ(readsAnswered(client, server.udpPort(), 30).size(), 30u);
}

} // namespace
