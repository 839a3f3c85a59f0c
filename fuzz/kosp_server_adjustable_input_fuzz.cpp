// Feeds any bytes as the stored input of an adjustable-length call: the text
// table of STRING and KEYVALUE, and the check of packed ASPECTRUM and AIMAGE
// input, after which every body is read as a module reads it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/server/kernel/marshalling.h"

using namespace kosp;
using namespace kosp::server;

namespace {

int32_t at(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static const int formats[] = {FMT_STRING, FMT_KEYVALUE, FMT_ASPECTRUM, FMT_AIMAGE};
    const int format = formats[data[0] % 4];
    const int count = data[1] % 17;
    // The input lives in a buffer of its own size, as the contract keeps it.
    std::vector<char> input(data + 2, data + size);
    const int bytes = static_cast<int>(input.size());
    char* in = input.empty() ? nullptr : input.data();
    if (format == FMT_STRING || format == FMT_KEYVALUE) {
        void* table = nullptr;
        if (buildAdjustableInputTable(format, in, bytes, count, &table) == 0) {
            size_t total = 0;
            for (int i = 0; i < count; ++i) {
                const char* text;
                std::memcpy(&text, static_cast<char*>(table) + sizeof(char*) * static_cast<size_t>(i), sizeof text);
                total += std::strlen(text);
            }
            (void)total;
            std::free(table);
        }
        return 0;
    }
    if (checkPackedAdjustableInput(format, in, bytes, count) != 0) return 0;
    const int header = GetFormatHeaderSize(format);
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) {
        const char* block = in + static_cast<size_t>(i) * static_cast<size_t>(header + 8);
        const int32_t offset = at(block + header);
        const int32_t length = at(block + header + 4);
        for (int32_t k = 0; k < length; ++k) sum += static_cast<unsigned char>(in[offset + k]);
    }
    (void)sum;
    return 0;
}
