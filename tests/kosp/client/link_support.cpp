/*
 * Prepares the surroundings of link tests: environment and name files for a stand-alone client, a
 * port that stays mute, and memory limits for death tests. useNameFiles changes process-wide
 * environment variables, so dropNameFiles has to follow before a test that expects them unset.
 */
#include "link_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "kosp/client/name_files.h"
#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

void useNameFiles(const std::string& dir, const std::string& servers, const std::string& fecs)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", dir.c_str(), 1);
    setenv("KOSP_CACHE", dir.c_str(), 1);
    writeFile(dir + "/eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\n" + servers);
    writeFile(dir + "/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\n" + fecs);
    // Written by this process: the next look-up reads them.
    nameFilesWritten();
}

void dropNameFiles()
{
    unsetenv("KOSP_STANDALONE");
    unsetenv("KOSP_HOME");
    unsetenv("KOSP_CACHE");
}

int silentUdpSocket(int* port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Binding to port 0 lets the system choose; getsockname then reads the chosen number back.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

AllocatorMayReturnNull::AllocatorMayReturnNull()
{
    const char* was = getenv("ASAN_OPTIONS");
    // Kept apart from the text because an empty variable and an unset one are restored
    // differently.
    had_ = was != nullptr;
    saved_ = had_ ? was : "";
    // Options are joined by colons: a=1 becomes a=1:allocator_may_return_null=1.
    setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
}

AllocatorMayReturnNull::~AllocatorMayReturnNull()
{
    if (had_) setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
}

void leaveAddressSpace(long long bytes)
{
    std::ifstream status("/proc/self/status");
    long long used = 0;
    // VmSize is given in kB, hence the 1024; the 7 skips the label.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) used = std::atoll(line.c_str() + 7) * 1024;
    rlimit room{};
    room.rlim_cur = room.rlim_max = static_cast<rlim_t>(used + bytes);
    setrlimit(RLIMIT_AS, &room);
}

} // namespace kosp::test
