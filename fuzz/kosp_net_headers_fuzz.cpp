// Feeds any bytes to the readers of kosp requests and responses: the header,
// then every block the header announces, as a server and a client walk them.
#include "kosp/net/headers.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void walkRequest(const char* p, int n)
{
    ReqHdrStruct h{};
    if (prepIncomingRequestHdr(&h, p, n) != 0) return;
    const int level = h.kospProtocol == 7 ? 7 : (h.kospProtocol == 6 ? 6 : 5);
    int offset = static_cast<int>(h.headerSizeBytes);
    const int end = static_cast<int>(h.totalSizeBytes);
    while (offset < end) {
        SubReqHdr b{};
        if (prepIncomingSubRequestHdr(level, &b, p + offset, end - offset) != 0) return;
        offset += b.msgSize;
    }
}

void walkResponse(const char* p, int n, int stream)
{
    RspHdrStruct h{};
    ResponseSummary s{};
    const int level = prepIncomingResponseHdr(&h, &s, p, n, stream ? n : 0);
    if (level < 5) return;
    int offset = static_cast<int>(h.headerSizeBytes);
    const int end = static_cast<int>(h.totalSizeBytes);
    while (offset < end) {
        SubRspHdr b{};
        if (prepIncomingSubResponseHdr(level, &b, p + offset, end - offset) != 0) return;
        offset += b.msgSize;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000) return 0;
    // An exact-size copy, so that any read past the bytes is caught.
    std::vector<char> copy(data, data + size);
    const int n = static_cast<int>(size);
    walkRequest(copy.data(), n);
    walkResponse(copy.data(), n, 0);
    walkResponse(copy.data(), n, 1);
    return 0;
}
