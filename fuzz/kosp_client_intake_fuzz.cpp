// Feeds any bytes as a response of every protocol level to the client's
// intake, against a link table of one-value, array, text and server-format
// links (the first block's start time is fixed up so the walk goes deep).
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"

namespace {

int32_t gInt;
float gWave[1024];
char gName[64];
std::vector<int> gLinks;

DTYPE descriptor(void* data, int count, int format)
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    return d;
}

void setUp()
{
    static bool done = [] {
        char dir[] = "/tmp/kosp_intake_fuzz_XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string home = dir;
        FILE* f = fopen((home + "/eqpdbase.csv").c_str(), "w");
        fputs("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nFUZZ,FUZZFEC,FUZEQM,TEST\n", f);
        fclose(f);
        f = fopen((home + "/fecaddr.csv").c_str(), "w");
        fputs("FEC_NAME,IP_ADDR,PORT_OFFSET\nFUZZFEC,127.0.0.1,1\n", f);
        fclose(f);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        setenv("KOSP_HOME", dir, 1);
        setenv("KOSP_CACHE", dir, 1);
        InitSystemMutexSet();
        DTYPE a = descriptor(&gInt, 1, kosp::FMT_INT32);
        DTYPE b = descriptor(gWave, 1024, kosp::FMT_FLOAT);
        DTYPE c = descriptor(gName, 1, kosp::FMT_NAME64);
        DTYPE d = descriptor(nullptr, 100, kosp::FMT_DEFAULT);
        DTYPE e = descriptor(&gInt, 1, kosp::FMT_INT32);
        const struct {
            DTYPE* out;
            int mode;
        } links[] = {{&a, kModeTimer}, {&b, kModeTimer}, {&c, kModeSingle}, {&d, kModeTimer}, {&e, kModeDataChange}};
        int i = 0;
        for (const auto& l : links) {
            const std::string device = "DEV" + std::to_string(i++);
            gLinks.push_back(_attachLink(("/TEST/FUZZ/" + device).c_str(), "VALUE", l.out, nullptr, 1, 1000, nullptr,
                                         l.mode, kNoCallbackId, nullptr, -1));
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
    std::vector<char> response(data + 1, data + size);
    // The first level-7 block names one of the links with its start time.
    if (response.size() >= 32 + 28) {
        const int lid = gLinks[static_cast<size_t>(selector) % gLinks.size()];
        if (ConTblEntry* e = linkEntry(lid)) {
            const auto id = static_cast<int16_t>(lid);
            std::memcpy(response.data() + 32 + 4, &id, 2);
            const auto start = static_cast<int32_t>(e->starttime);
            std::memcpy(response.data() + 32 + 24, &start, 4);
            e->mode = static_cast<uint16_t>(e->mode | 3);
        }
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(gtUDPPort.load() + 1));
    const int streamLength = (selector & 0x80) ? static_cast<int>(response.size()) : 0;
    doProcessData(streamLength, response.data(), static_cast<int>(response.size()),
                  (selector & 0x40) ? nullptr : reinterpret_cast<const sockaddr*>(&server),
                  (selector & 0x40) ? 64 : 8, nullptr);
    return 0;
}
