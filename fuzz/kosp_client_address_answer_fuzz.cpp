// Feeds any bytes as a name-server answer: to the reader of a synchronous
// exchange's datagram and to the address-answer decoder of each size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/runtime/dtype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1466) return 0;
    // The first two bytes choose the request id; the rest is the datagram,
    // in a buffer of exactly its size.
    const int id = data[0] | (data[1] << 8);
    std::vector<char> datagram(data + 2, data + size);
    char answer[kEnsAnswerLarge];
    DTYPE out{};
    out.elementCount = static_cast<int32_t>(sizeof answer);
    out.format = 519;
    out.data = answer;
    int delivered = 0;
    readSyncAnswer(datagram.data(), static_cast<int>(datagram.size()), id, &out, static_cast<int>(sizeof answer),
                   &delivered);
    if (delivered < 0 || delivered > static_cast<int>(sizeof answer)) __builtin_trap();

    std::vector<char> exact(data, data + size);
    for (int answerSize : {kEnsAnswerLarge, kEnsAnswerOld, kEnsAnswerRpc}) {
        FecTblEntry fec{};
        SrvTblEntry srv{};
        prepIncomingAddress(answerSize, exact.data(), static_cast<int>(exact.size()), &fec, &srv);
        prepIncomingAddress(answerSize, exact.data(), static_cast<int>(exact.size()), &fec, nullptr);
    }
    return 0;
}
