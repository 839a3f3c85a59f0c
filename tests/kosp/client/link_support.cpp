#include "link_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

} // namespace kosp::test
