// Feeds any bytes, cut into reads of varying sizes, to the client's framing
// of responses on TCP and STREAM connections.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/client/client_transport.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/tcp_buckets.h"

namespace {

// Zeroed memory leaves the fields not set here at 0, and the atomic state is constructed in place
// because calloc runs no constructors. Nothing frees a bucket or its two buffers, so they last as
// long as the process.
TcpBucket* makeBucket(int socket, int transport)
{
    auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
    new (&b->state) std::atomic<int32_t>(kBucketEnded);
    b->socket = socket;
    b->transport = transport;
    b->protocolLevel = 7;
    b->bufferLength = 16384 + 64;
    b->buffer = static_cast<char*>(calloc(1, static_cast<size_t>(b->bufferLength)));
    b->collectorLength = 70000;
    b->collector = static_cast<char*>(calloc(1, static_cast<size_t>(b->collectorLength)));
    return b;
}

TcpBucket* gTcp;
TcpBucket* gStream;

void setUp()
{
    // Runs once, on the first input. Only gTcp joins the bucket list: processTCPDataPacket is
    // handed a socket number, processTCPDataStream the bucket itself.
    static bool done = [] {
        InitSystemMutexSet();
        SetMaxStreamMessageSize(1 << 20);
        gTcp = makeBucket(1000, 4);
        addBucketToList(gTcp);
        gStream = makeBucket(1001, 64);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 2 || size > 65536) return 0;
    // Reads are 1 to 97 bytes long: a first byte of 100 gives 1 + 3 = 4, so 10 bytes arrive as 4,
    // 4 and 2.
    const int cut = 1 + data[0] % 97;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);
    // The bucket outlives the input, so a message left half collected must not run into the next
    // one.
    gTcp->collected = 0;
    gTcp->closeRequested = 0;
    for (int at = 0; at < length; at += cut) {
        const int n = at + cut <= length ? cut : length - at;
        const int used = processTCPDataPacket(gTcp->socket, bytes + at, n, nullptr, 4);
        if (used < n) break;
    }
    gStream->collected = 0;
    gStream->messageLength = 0;
    gStream->closeRequested = 0;
    for (int at = 0; at < length; at += cut) {
        const int n = at + cut <= length ? cut : length - at;
        // The framing call takes only a length, so the bytes must be in the collector first; 97 at
        // most fit its 70000.
        std::memcpy(gStream->collector, bytes + at, static_cast<size_t>(n));
        const int used = processTCPDataStream(gStream, n);
        if (gStream->closeRequested || used < n) break;
    }
    return 0;
}
