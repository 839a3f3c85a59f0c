// Feeds any bytes as a network-globals packet to the client's intake: as
// they come, or behind a request header of level 7 or 4 whose block count
// the input chooses, from the context's globals server or a stranger.
// Subscriptions of one and several values, a DEFAULT buffer, names and a
// format that needs converting stand ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/network_globals.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"

namespace {

int32_t gInt;
double gDoubles[4];
float gFloats[3];
char gDefault[16];
char gName[64];

DTYPE descriptor(void* data, int count, int format)
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    return d;
}

int freePort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

void setUp()
{
    static const bool done = [] {
        const std::string dir = varim::fuzz::kosp_name_files("kosp_globals_fuzz", "GLBSRV,GLBFEC,GLBEQM,TEST\n",
                                                             "GLBFEC,127.0.0.1,0\n");
        setenv("FEC_HOME", dir.c_str(), 1);
        setenv("FEC_LOG", dir.c_str(), 1);
        InitSystemMutexSet();
        SetGCastPort(freePort());
        SetMCastPort(freePort());
        struct {
            const char* name;
            DTYPE out;
        } subscriptions[] = {
            {"/TEST/GLBSRV/A", descriptor(&gInt, 1, kosp::FMT_INT32)},
            {"/TEST/GLBSRV/B", descriptor(gDoubles, 4, kosp::FMT_DOUBLE)},
            {"/TEST/GLBSRV/A", descriptor(gFloats, 3, kosp::FMT_FLOAT)},
            {"/TEST/GLBSRV/C", descriptor(gDefault, sizeof gDefault, kosp::FMT_DEFAULT)},
            {"/TEST/GLBSRV/D", descriptor(gName, 1, kosp::FMT_NAME64)},
            {"/TEST/OTHER/B", descriptor(nullptr, 2, kosp::FMT_INT32)},
        };
        int id = 0;
        for (auto& s : subscriptions) {
            // Each its own callback id, so that none shares another's entry.
            if (_recvGlobal(s.name, &s.out, [](int, int) {}, ++id, nullptr) < 0 && id != 6) abort();
        }
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 2 || size > 70000) return 0;
    const int selector = data[0];
    std::vector<char> packet;
    const int level = (selector & 3) == 1 ? 7 : (selector & 3) == 2 ? 4 : 0;
    if (level != 0) {
        packet.resize(level == 7 ? sizeof(ReqHdrStruct) : sizeof(PktHdrStruct));
        packet.insert(packet.end(), data + 2, data + size);
        prepOutgoingRequestHdr(level, static_cast<int>(packet.size()), data[1] % 8, "FUZZ", "GLOBALS", packet.data());
    } else {
        packet.assign(data + 1, data + size);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, (selector & 4) ? "127.0.0.2" : "127.0.0.1", &from.sin_addr);
    getGlobalUpdate(reinterpret_cast<sockaddr*>(&from), packet.data(), static_cast<int>(packet.size()));
    return 0;
}
