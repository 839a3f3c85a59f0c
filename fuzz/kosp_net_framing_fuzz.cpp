// Feeds any bytes, cut into reads of varying sizes, to the request framing
// of the server's TCP and STREAM connections.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"

namespace {

PeerRecord gClient;

void setUp()
{
    static bool done = [] {
        InitSystemMutexSet();
        SetRunTransportInSeparateThread(0);
        kosp::hooks::locateConsumer.install([](const sockaddr_storage*, int) { return &gClient; });
        kosp::hooks::getConsumerRequest.install([](PeerRecord*, const char* m, int n) {
            // The whole message must be readable.
            volatile char sink = 0;
            for (int i = 0; i < n; ++i) sink = sink ^ m[i];
            return 0;
        });
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 1 || size > 100000) return 0;
    const int socket = 1000;   // a bucket needs no real socket for framing
    const int transport = (data[0] & 1) ? 64 : 4;
    if (getBucket(socket, 16384, 0, transport, 0, kServerSide) == nullptr) return 0;
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    size_t offset = 1;
    size_t step = 1 + (data[0] >> 1);
    while (offset < size) {
        const size_t n = std::min(step, size - offset);
        std::vector<char> read(data + offset, data + offset + n);   // exact size
        if (frameRequests(socket, transport, read.data(), static_cast<int>(n), peer) != 0) break;
        offset += n;
        step = step * 3 % 1500 + 1;
    }
    freeBucket(socket, 0);
    return 0;
}
