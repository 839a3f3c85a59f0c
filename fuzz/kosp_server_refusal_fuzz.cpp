// Feeds any bytes, as the request of a TCP caller that the connection table
// has no room for, to the refusal that answers each of its calls: headers
// and blocks of every level, cut anywhere.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"

using namespace kosp::server;

namespace {

// The answers are built whole and dropped: the refusal must stay within the
// bytes received and build each answer from them.
int sink(PeerRecord*, const iovec* parts, int count, int, int, int, int)
{
    volatile char sum = 0;
    for (int i = 0; i < count; ++i)
        for (size_t j = 0; j < parts[i].iov_len; ++j) sum = sum ^ static_cast<const char*>(parts[i].iov_base)[j];
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        InitSystemMutexSet();
        kosp::hooks::sendIpDataParts.install(sink);
        return true;
    }();
    (void)ready;
    PeerRecord caller{};
    auto* in = reinterpret_cast<sockaddr_in*>(&caller.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(5000);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    caller.socket = 1000;   // no bucket: answered directly
    caller.transport = TK_TCP;
    // An exact copy: the refusal must stay within the bytes received.
    char* packet = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(packet, data, size);
    detail::refuseRequests(&caller, packet, static_cast<int>(size), 77);
    std::free(packet);
    return 0;
}
