// Feeds any bytes as a server's answer to the decoding steps of the system
// queries: narrow names widened in place within the caller's slots, older
// property records converted, and numbers taken out of formatted elements.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/client/system_queries.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536) return 0;
    const uint8_t pick = data[0];
    const uint8_t arg = data[1];
    data += 2;
    size -= 2;
    switch (pick % 3) {
    case 0: {
        // Names of 16 or 32 characters widened into the caller's slots; the
        // buffer holds exactly the slots of the count.
        const int format = (arg & 1) ? kosp::FMT_NAME32 : kosp::FMT_NAME16;
        const int factor = 1 + (arg >> 1) % 3;
        const int from = format == kosp::FMT_NAME32 ? 32 : 16;
        const int to = format == kosp::FMT_NAME32 ? 64 : 32 * factor;
        const int count = static_cast<int>(size / static_cast<size_t>(from));
        std::vector<char> names(static_cast<size_t>(count) * static_cast<size_t>(to));
        if (count > 0) std::memcpy(names.data(), data, static_cast<size_t>(count) * static_cast<size_t>(from));
        augmentNameSize(format, names.data(), count, factor);
        for (int i = 0; i < count; ++i)
            if (std::memcmp(names.data() + static_cast<size_t>(i) * to, data + static_cast<size_t>(i) * from,
                            static_cast<size_t>(from)) != 0)
                __builtin_trap();
        break;
    }
    case 1: {
        const size_t n = size / sizeof(kosp::stock::XPropertyQueryRecord);
        std::vector<kosp::stock::XPropertyQueryRecord> in(n);
        if (n > 0) std::memcpy(in.data(), data, n * sizeof(kosp::stock::XPropertyQueryRecord));
        std::vector<kosp::stock::PrpQueryRecord> out(n);
        for (size_t i = 0; i < n; ++i) kosp::client::detail::prpqsFromXpqs(out[i], in[i]);
        break;
    }
    default: {
        static const int kFormats[] = {512, 513, 514, 515, 517, 518, 522, 526, 527, 530, 533, 534, 537, 538, 541,
                                       543, 545, 549, 552, 553, 556, 557, 560, 566, 576, 577, 578, 516, 525};
        const int format = kFormats[arg % (sizeof kFormats / sizeof kFormats[0])];
        const int element = GetFormatSize(format);
        if (element <= 0) break;
        const int count = static_cast<int>(size / static_cast<size_t>(element));
        std::vector<char> values(data, data + static_cast<size_t>(count) * static_cast<size_t>(element));
        for (int i = 0; i < count; ++i)
            for (int field = 0; field < 4; ++field) (void)GetNumberFromFormattedData(values.data(), i, format, field);
        break;
    }
    }
    return 0;
}
